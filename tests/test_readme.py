"""The README's code runs as shown: each marked snippet is run against a real server on
127.0.0.1, and each client's output is compared with the output block printed below it.

Snippets are marked in README.md by a comment line before their code block:
    <!-- test: server NAME -->   a whole server program
    <!-- test: methods NAME -->  methods added to the class of the "Using it" server
    <!-- test: runline NAME -->  replaces the run line of the "Using it" server
    <!-- test: client NAME -->   a client program
    <!-- test: output NAME -->   what that client prints
    <!-- test: commands NAME --> shell command lines that start an example (and its helpers)
    <!-- test: example NAME -->  a client of the example those commands start
The port 8765 of a snippet is replaced by a free one. The client "mysql" is run against the
session example over MariaDB.
"""
import ast
import asyncio
import json
import os
import re
import shlex
import signal
import ssl
import subprocess

import msgpack
import pytest
import websockets

from services.server import PYTHON, ServerProcess, free_port, server_env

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
    assert names == {"protocol", "stream", "upload", "browser", "gate", "mysql"}
    assert {name for kind, name in SNIPPETS if kind == "runline"} == {"tls", "sigterm"}
    assert {name for kind, name in SNIPPETS if kind == "commands"} == {"broadcast"}
    assert {name for kind, name in SNIPPETS if kind == "example"} == {"broadcast"}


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


def test_mysql_client_prints_what_the_readme_shows(tmp_path, db_config):
    # the session example over MariaDB, its settings in a file of the test's (mode 0600)
    settings = tmp_path / "settings.json"
    settings.touch(mode=0o600)
    settings.write_text(json.dumps(db_config))
    server = ServerProcess(tmp_path, "mysql", [os.path.join(ROOT, "examples", "session_server.py"), "--port",
                                               "{port}", "--db-settings", str(settings)],
                           env=server_env(clean=True), cwd=tmp_path, ready_limit=20.0)
    try:
        printed = run_client(tmp_path, "mysql", server.port)
    finally:
        status = server.stop()
    assert printed.strip() == SNIPPETS["output", "mysql"].strip(), server.log()
    assert status == 0, server.log()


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


# What the Protocol section says a newcomer meets besides its example: (frame, the answer, or
# None for no answer). A frame given as a map is sent as JSON text.
REFUSALS = [
    ({"args": {"a": 1}, "callId": 1},
     {"funcName": "unknown", "callId": 1, "error": "Invalid input: RPC call must include 'funcName'"}),
    ({"funcName": "Server.add", "args": None, "callId": 2}, "TypeError: "),
    ({"funcName": "Server.add", "args": 3, "callId": 3}, "TypeError: "),
    ("not json", "JSONDecodeError: "),
    (b"\xc1", None),
    ({"funcName": "Server.add", "args": {"a": 1, "b": 2}}, {"funcName": "Server.add", "callId": None, "return": 3}),
    ({"funcName": "EVALuate", "args": {}, "callId": 4},
     {"funcName": "EVALuate", "callId": 4, "error": "Invalid input: Function name not allowed: EVALuate"}),
    ({"funcName": "Server.hello", "args": {"name": "x"}, "callId": 5, "funcNameAttachment": "a"},
     {"funcName": "Server.hello_a", "callId": 5, "return": "Hello, x"}),
    ({"funcName": "Server.hello", "callId": 6, "return": 1}, None),   # an answer to a server call
    ({"stream_cancel": True, "funcName": "Server.add", "args": {"a": 1, "b": 2}, "callId": 7}, None),
]


def test_other_refusals_the_readme_lists(tmp_path):
    server = start(tmp_path, "refusals", using_server("    send_tracebacks_to_client = True\n"))

    async def exchange():
        async with websockets.connect(server.url) as ws:
            async def answer(frame, limit):
                if isinstance(frame, dict):
                    frame = json.dumps(frame)
                await ws.send(frame)
                try:
                    return msgpack.unpackb(await asyncio.wait_for(ws.recv(), limit))
                except asyncio.TimeoutError:
                    return None

            for frame, expected in REFUSALS:
                got = await answer(frame, 0.5 if expected is None else 10)
                if isinstance(expected, str):
                    assert got["funcName"] == (None if frame == "not json" else "Server.add"), got
                    assert got["error"].startswith(expected), got
                else:
                    assert got == expected, frame

            # send_tracebacks_to_client on the class: the failure of a coroutine carries its traceback
            failed = await answer({"funcName": "Server.hello", "args": {"name": 5}, "callId": 8}, 10)
            assert failed["error"] == 'can only concatenate str (not "int") to str'
            assert failed["traceback"].startswith("Traceback (most recent call last):"), failed

            # 100 calls of one name a minute per connection
            for i in range(100):
                await ws.send(json.dumps({"funcName": "Server.add", "args": {"a": i, "b": 0}, "callId": i}))
            answers = [msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10)) for _ in range(100)]
            refused = [a for a in answers if "error" in a]
            # one call of "Server.add" above was admitted (those whose args failed were not): the
            # last of these hundred is the 101st
            assert refused == [{"funcName": "Server.add", "callId": 99, "error": "Rate limit exceeded for "
                                "function Server.add. Please try again later."}], refused

    try:
        asyncio.run(asyncio.wait_for(exchange(), 60))
    finally:
        assert server.stop() == 0, server.log()
    assert "Unexpected binary frame (no pending upload, not msgpack); dropping" in server.log()


def test_logging_configured_after_the_classes_shows_only_warnings(tmp_path):
    # The Logging section: the decorators' first logging.debug line installs the defaults.
    code = SNIPPETS["server", "using"]
    setup = [line for line in code.splitlines() if line.startswith("logging.basicConfig(")]
    assert len(setup) == 1
    late = code.replace(setup[0] + "\n", "").replace(RUN_LINE, setup[0] + "\n" + RUN_LINE)
    server = start(tmp_path, "late", late)
    assert server.stop() == 0, server.log()
    assert "Server starting" not in server.log()
    server = start(tmp_path, "forced", late.replace(setup[0], setup[0][:-1] + ", force=True)"))
    assert server.stop() == 0, server.log()
    assert "Server starting" in server.log()


CALLBACK_METHODS = '''
    @corvane_method
    async def ask_with(self, kind):
        seen = self.__dict__.setdefault("seen", [])
        callbacks = {
            "lambda": lambda answer: seen.append(answer),
            "kwargs": lambda **answer: seen.append(answer),
            "partial": __import__("functools").partial(seen.append),
            "method": self.on_answer,
            "three": self.on_three,
        }
        self.callCorvanethonFunction("q", None, {}, callbacks[kind])
        return "asked"

    def on_answer(self, answer):
        self.seen.append(answer)

    def on_three(self, a, b):
        self.seen.append([a, b])

    @corvane_method
    async def seen_so_far(self):
        return self.__dict__.get("seen", [])
'''

# The rule of "Calling the browser": (callback, the client's return value, what the callback
# received, or the start of the error text the client gets instead)
CALLBACK_CASES = [
    ("method", 5, {"input": 5}),
    ("method", {"ok": True}, {"ok": True}),
    ("method", {"answer": 1}, 1),                       # first key names the parameter
    ("three", {"a": 1, "b": 2}, [1, 2]),
    ("kwargs", {"a": 1}, {}),                           # counts 0: called without arguments
    ("lambda", 5, "TypeError: Server.ask_with.<locals>.<lambda>() missing 1 required positional argument"),
    ("partial", 5, "AttributeError: "),
]


@pytest.mark.parametrize("kind, value, received", CALLBACK_CASES)
def test_callback_receives_the_answer_as_the_readme_says(tmp_path, kind, value, received):
    server = start(tmp_path, "callbacks", using_server(CALLBACK_METHODS))

    async def exchange():
        async with websockets.connect(server.url) as ws:
            async def read():
                return msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10))

            async def call(name, **args):
                await ws.send(json.dumps({"funcName": name, "args": args, "callId": name}))
                while True:
                    message = await read()
                    if message.get("callId") == name:
                        return message["return"]

            await ws.send(json.dumps({"funcName": "Server.ask_with", "args": {"kind": kind}, "callId": 1}))
            assert await read() == {"funcName": "q", "session_id": None, "args": {}}
            assert await read() == {"funcName": "Server.ask_with", "callId": 1, "return": "asked"}
            await ws.send(json.dumps({"funcName": "q", "return": value}))
            if isinstance(received, str):
                error = await read()
                assert error["funcName"] == "q" and error["callId"] is None, error
                assert error["error"].startswith(received), error
                assert await call("Server.seen_so_far") == []
            else:
                end = asyncio.get_running_loop().time() + 10
                while not (seen := await call("Server.seen_so_far")):
                    assert asyncio.get_running_loop().time() < end
                    await asyncio.sleep(0.02)
                assert seen == [received]

    try:
        asyncio.run(asyncio.wait_for(exchange(), 60))
    finally:
        assert server.stop() == 0, server.log()


def test_broadcast_example_runs_as_the_readme_shows(tmp_path):
    # The Broadcast section's command lines (the publisher, then the server) with a free port for
    # its 5556 and the server's own for 8765, and its client against them.
    lines = SNIPPETS["commands", "broadcast"].strip().splitlines()
    assert len(lines) == 2 and "broadcast_publisher.py" in lines[0] and "broadcast_server.py" in lines[1]
    publisher_port = str(free_port())

    def argv(line):
        words = [w for w in shlex.split(line) if not w.startswith("PYTHONPATH=")]
        assert words[0] == PYTHON
        words = [w.replace("5556", publisher_port).replace("8765", "{port}") for w in words[1:]]
        return [os.path.join(ROOT, w) if w.startswith("examples/") else w for w in words]

    publisher = subprocess.Popen([PYTHON] + argv(lines[0]), cwd=tmp_path, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
    try:
        server = ServerProcess(tmp_path, "broadcast", argv(lines[1]), cwd=tmp_path)
        try:
            path = tmp_path / "broadcast_client.py"
            path.write_text(SNIPPETS["example", "broadcast"].replace("8765", str(server.port)))
            done = subprocess.run([PYTHON, str(path)], env=server_env(), capture_output=True, text=True, timeout=30)
        finally:
            status = server.stop()
    finally:
        publisher.terminate()
        publisher.wait(10)
    assert done.returncode == 0, done.stderr
    printed = [ast.literal_eval(line) for line in done.stdout.splitlines()]
    assert printed[0] == {"funcName": "Ticker.follow", "callId": 1, "return": 1}
    assert len(printed) == 4
    for push in printed[1:]:
        assert push["funcName"] == "onTick" and push["args"]["topic"] == "ACME", push
        symbol, price = push["args"]["data"].split()
        assert symbol == "ACME" and float(price) > 0
    assert status == 0, server.log()
