"""A real server started with run / run_ssl in a subprocess, called by a websockets client."""
import asyncio
import json
import os
import ssl
import subprocess

import msgpack
import pytest
import websockets

from services.server import ServerProcess

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "apps", "e2e_app.py")


class Server(ServerProcess):
    """One app process on 127.0.0.1; its stderr (the log) goes to a file."""

    def __init__(self, tmp_path, cls_name, tls_files=None):
        self.scheme = "wss" if tls_files else "ws"
        super().__init__(tmp_path, cls_name, [APP, cls_name, "{port}"] + list(tls_files or ()))


@pytest.fixture(scope="module")
def tmp_module(tmp_path_factory):
    return tmp_path_factory.mktemp("e2e")


@pytest.fixture(scope="module")
def tls_files(tmp_module):
    key, cert = tmp_module / "key.pem", tmp_module / "cert.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, capture_output=True)
    return str(key), str(cert)


def start(tmp_path, cls_name, tls_files=None):
    server = Server(tmp_path, cls_name, tls_files)
    yield server
    status = server.stop()
    assert status == 0, server.log()


@pytest.fixture(scope="module")
def calc(tmp_module):
    yield from start(tmp_module, "Calc")


@pytest.fixture(scope="module")
def vault(tmp_module):
    yield from start(tmp_module, "Vault")


@pytest.fixture(scope="module")
def calc_tls(tmp_module, tls_files):
    yield from start(tmp_module, "Calc", tls_files)


def client_ssl(cert):
    ctx = ssl.create_default_context(cafile=cert)
    return ctx


async def send(ws, kind, funcName, args=None, callId=1):
    msg = {"funcName": funcName, "args": {} if args is None else args, "callId": callId}
    await ws.send(json.dumps(msg) if kind == "json" else msgpack.packb(msg, use_bin_type=True))


async def receive(ws, limit=3.0):
    frame = await asyncio.wait_for(ws.recv(), limit)
    assert isinstance(frame, bytes), "the server sends binary frames only"
    return msgpack.unpackb(frame, raw=False)


async def call(ws, kind, funcName, args=None, callId=1):
    await send(ws, kind, funcName, args, callId)
    return await receive(ws)


def reply(name, callId, value):
    return {"funcName": name, "callId": callId, "return": value}


def error(name, callId, text):
    return {"funcName": name, "callId": callId, "error": text}


KINDS = ["json", "msgpack"]


def run(coro):
    return asyncio.run(coro)


# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_decorated_method_answers(calc, kind):
    cases = [
        ("Calc.add", {"a": 2, "b": 40}, reply("Calc.add", 11, 42)),
        ("Calc.shout", {"text": "hi"}, reply("Calc.shout", 12, "HI")),
        ("Calc.double", {"x": 21}, reply("Calc.double", 13, 42)),
        # timeout mark below the method decorator: applied, on both roads
        ("Calc.nap_limited", {"seconds": 1.0}, error("Calc.nap_limited", 14, "RPC timed out after 0.2s")),
        ("Calc.doze_limited", {"seconds": 0.5}, error("Calc.doze_limited", 15, "RPC timed out after 0.2s")),
        # timeout mark above it: never read
        ("Calc.nap_unlimited", {"seconds": 0.3}, reply("Calc.nap_unlimited", 16, "awake")),
        ("Calc.missing", {}, reply("Calc.missing", 17, "Python function Not Implemented!")),
    ]

    async def go():
        async with websockets.connect(calc.url) as ws:
            for callId, (name, args, expected) in enumerate(cases, start=11):
                assert await call(ws, kind, name, args, callId) == expected

    run(go())


def test_registration_order_and_names_in_function_library(calc):
    async def go():
        async with websockets.connect(calc.url) as ws:
            return await call(ws, "json", "getPythonFunctionLibrary", callId="lib")

    got = run(go())
    assert got["funcName"] == "getPythonFunctionLibrary" and got["callId"] == "lib"
    assert list(got["return"].items()) == [
        ("getPythonFunctionLibrary", ["self"]),
        ("getPythonFunctionLibraryHelp", ["self"]),
        ("Calc.add", ["self", "a", "b"]),
        ("Calc.shout", ["self", "text"]),
        ("Calc.bump", ["self"]),
        ("Calc.nap_limited", ["self", "seconds"]),
        ("Calc.nap_unlimited", ["self", "seconds"]),
        ("Calc.doze_limited", ["self", "seconds"]),
        ("Calc.double", ["self", "x"]),
    ]


def test_connections_keep_separate_state(calc):
    async def go():
        async with websockets.connect(calc.url) as one, websockets.connect(calc.url) as two:
            counts = []
            for ws, kind in [(one, "json"), (one, "msgpack"), (two, "msgpack"), (one, "json"), (two, "json")]:
                counts.append((await call(ws, kind, "Calc.bump"))["return"])
            return counts

    assert run(go()) == [1, 2, 1, 3, 2]


@pytest.mark.parametrize("kind", KINDS)
def test_login_requirement_public_mark_and_access_decorators(vault, kind):
    async def go():
        async with websockets.connect(vault.url) as plain, websockets.connect(vault.url) as editor:
            got = [
                await call(plain, kind, "Vault.secret", callId=1),
                await call(plain, kind, "members", {"note": "x"}, callId=2),
                await call(plain, kind, "edit", {"text": "doc"}, callId=3),
                (await call(plain, kind, "getPythonFunctionLibraryHelp", callId=4))["funcName"],
                await call(plain, kind, "Vault.login", callId=5),
                await call(plain, kind, "Vault.secret", callId=6),
                await call(plain, kind, "members", {"note": "x"}, callId=7),
                await call(plain, kind, "edit", {"text": "doc"}, callId=8),
                await call(editor, kind, "Vault.login", {"permitted": True}, callId=9),
                await call(editor, kind, "edit", {"text": "doc"}, callId=10),
            ]
            return got

    assert run(go()) == [
        error("Vault.secret", 1, "Access denied! Login required."),
        error("members", 2, "Access denied!"),
        error("edit", 3, "Not logged in!"),
        "getPythonFunctionLibraryHelp",
        reply("Vault.login", 5, True),
        reply("Vault.secret", 6, "s3cret"),
        reply("members", 7, "members: x"),
        error("edit", 8, "You are not allowed to edit"),
        reply("Vault.login", 9, True),
        reply("edit", 10, "edited doc"),
    ]


@pytest.mark.parametrize("compression, offered", [("deflate", True), (None, False)])
def test_plain_server_accepts_permessage_deflate_offer(calc, compression, offered):
    async def go():
        async with websockets.connect(calc.url, compression=compression) as ws:
            header = ws.response_headers.get("Sec-WebSocket-Extensions", "")
            big = "z" * 20000
            answer = await call(ws, "json", "Calc.shout", {"text": big})
            return header, answer

    header, answer = run(go())
    assert header.startswith("permessage-deflate") is offered
    assert answer == reply("Calc.shout", 1, "Z" * 20000)


@pytest.mark.parametrize("kind", KINDS)
def test_tls_server_answers_over_wss_without_compression(calc_tls, tls_files, kind):
    async def go():
        async with websockets.connect(calc_tls.url, ssl=client_ssl(tls_files[1])) as ws:
            header = ws.response_headers.get("Sec-WebSocket-Extensions")
            return header, await call(ws, kind, "Calc.add", {"a": 1, "b": 2}, callId="t")

    header, answer = run(go())
    assert header is None
    assert answer == reply("Calc.add", "t", 3)


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_start_and_shutdown_lines_and_clean_exit_on_sigint(tmp_path, tls_files, tls):
    server = Server(tmp_path, "Calc", tls_files if tls else None)
    try:
        async def go():
            kws = {"ssl": client_ssl(tls_files[1])} if tls else {}
            async with websockets.connect(server.url, **kws) as ws:
                return await call(ws, "msgpack", "Calc.bump")

        assert run(go()) == reply("Calc.bump", 1, 1)
    finally:
        status = server.stop()
    log = server.log()
    assert status == 0, log
    lines = [line.split(":", 2)[2] for line in log.splitlines() if line.startswith("INFO:root:")]
    assert lines == [
        "Server starting on %s://127.0.0.1:%d" % (server.scheme, server.port),
        "Server shutdown initiated...",
        "Server shutdown complete.",
    ]
    assert "Traceback" not in log
