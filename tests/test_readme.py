"""The README's code runs as shown: each marked snippet is run against a real server on
127.0.0.1, and each client's output is compared with the output block printed below it.

Snippets are marked in README.md by a comment line before their code block:
    <!-- test: server NAME -->   a whole server program
    <!-- test: methods NAME -->  methods added to the class of the "Using it" server
    <!-- test: runline NAME -->  replaces the run line of the "Using it" server
    <!-- test: client NAME -->   a client program
    <!-- test: output NAME -->   what that client prints
The port 8765 of a snippet is replaced by a free one.
"""
import asyncio
import os
import re
import signal
import ssl
import subprocess

import msgpack
import pytest
import websockets

from services.server import PYTHON, ServerProcess, server_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
RUN_LINE = 'Server().run("127.0.0.1", 8765)'
PORT_ARG = "int(__import__('sys').argv[1])"

_MARKED = re.compile(r"<!-- test: (\w+) (\w+) -->\n```\w*\n(.*?)```", re.S)


def snippets():
    found = {}
    with open(README, encoding="utf-8") as f:
        for kind, name, code in _MARKED.findall(f.read()):
            assert (kind, name) not in found, "snippet marked twice: %s %s" % (kind, name)
            found[kind, name] = code
    return found


SNIPPETS = snippets()


def using_server(methods=None, run_line=None):
    """The "Using it" program, with methods added to its class or another run line."""
    code = SNIPPETS["server", "using"]
    assert code.count(RUN_LINE) == 1
    head, tail = code.split(RUN_LINE)
    if methods:
        head = head.rstrip("\n") + "\n\n" + methods.rstrip("\n") + "\n\n\n"
    return head + (run_line or RUN_LINE) + tail


def server_program(name):
    if ("server", name) in SNIPPETS:
        return SNIPPETS["server", name]
    return using_server(SNIPPETS.get(("methods", name)), SNIPPETS.get(("runline", name)))


def start(tmp_path, name, code, cwd=None):
    assert "8765" in code, "the snippet names no port"
    path = tmp_path / ("%s_server.py" % name)
    path.write_text(code.replace("8765", PORT_ARG))
    return ServerProcess(tmp_path, name, [str(path), "{port}"], cwd=cwd)


def run_client(tmp_path, name, port):
    code = SNIPPETS["client", name]
    assert "ws://127.0.0.1:8765" in code
    path = tmp_path / ("%s_client.py" % name)
    path.write_text(code.replace("8765", str(port)))
    done = subprocess.run([PYTHON, str(path)], env=server_env(), capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return done.stdout


def test_every_marked_snippet_is_run():
    names = {name for kind, name in SNIPPETS if kind == "client"}
    assert names == {name for kind, name in SNIPPETS if kind == "output"}
    assert names == {"protocol", "stream", "upload", "browser", "gate"}
    assert {name for kind, name in SNIPPETS if kind == "runline"} == {"tls", "sigterm"}


@pytest.mark.parametrize("name", ["protocol", "stream", "upload", "browser", "gate"])
def test_client_prints_what_the_readme_shows(tmp_path, name):
    server = start(tmp_path, name, server_program(name))
    try:
        printed = run_client(tmp_path, name, server.port)
    finally:
        status = server.stop()
    assert printed.strip() == SNIPPETS["output", name].strip(), server.log()
    assert status == 0, server.log()
    log = server.log()
    # The logging set-up of the snippets shows the start, the stop and the refusals.
    assert "Server starting on ws://127.0.0.1:%d" % server.port in log
    assert "Server shutdown complete." in log
    if name == "protocol":
        assert "Input validation failed: 'args' must be a dictionary" in log
        assert "Server.hello" not in log.split("Input validation failed")[1], "the call without args was logged"


def test_run_ssl_line_serves_wss(tmp_path):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "privkey.pem",
         "-out", "fullchain.pem", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        cwd=tmp_path, check=True, capture_output=True)
    server = start(tmp_path, "tls", server_program("tls"), cwd=tmp_path)
    context = ssl.create_default_context(cafile=str(tmp_path / "fullchain.pem"))

    async def call():
        async with websockets.connect("wss://127.0.0.1:%d" % server.port, ssl=context) as ws:
            await ws.send('{"funcName": "Server.add", "args": {"a": 1, "b": 2}, "callId": 1}')
            return msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10))

    try:
        assert asyncio.run(call()) == {"funcName": "Server.add", "callId": 1, "return": 3}
    finally:
        assert server.stop() == 0, server.log()
    assert "Server starting on wss://127.0.0.1:%d" % server.port in server.log()


def test_sigterm_line_shuts_down_like_ctrl_c(tmp_path):
    server = start(tmp_path, "sigterm", server_program("sigterm"))
    server.proc.send_signal(signal.SIGTERM)
    try:
        status = server.proc.wait(10)
    except subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()
        raise AssertionError("SIGTERM did not stop the server:\n" + server.log())
    assert status == 0, server.log()
    log = server.log()
    assert log.index("Server shutdown initiated...") < log.index("Server shutdown complete.")


def test_loop_stop_from_a_method_ends_run(tmp_path):
    # "asyncio.get_running_loop().stop() in a coroutine method makes run shut down and return"
    methods = ("    @corvane_method\n"
               "    async def shutdown(self):\n"
               "        asyncio.get_running_loop().stop()\n"
               "        return 'stopping'\n")
    server = start(tmp_path, "stop", using_server(methods))

    async def call():
        async with websockets.connect("ws://127.0.0.1:%d" % server.port) as ws:
            await ws.send('{"funcName": "Server.shutdown", "args": {}, "callId": 1}')
            return msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10))

    assert asyncio.run(call())["return"] == "stopping"
    try:
        assert server.proc.wait(10) == 0, server.log()
    except subprocess.TimeoutExpired:
        server.proc.kill()
        server.proc.wait()
        raise AssertionError("the server did not stop:\n" + server.log())
    assert "Server shutdown complete." in server.log()
    assert "Server shutdown initiated..." not in server.log()
