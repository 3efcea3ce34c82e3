"""The message and frame size limits of run / run_ssl hold for permessage-deflate traffic: a
message or frame that inflates past the limit fails the connection as an oversized uncompressed
one does (close code 1009), it is never inflated whole and never reaches onMessage; traffic under
the limit is answered, compressed or not. Real servers, a real compressing client (websockets)."""
import asyncio
import json
import re
import ssl

import msgpack
import pytest
import websockets
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

from services.server import ServerProcess
from test_server_e2e import tls_files, tmp_module  # noqa: F401 (fixtures)

LIMIT = 1000
BOMB_LIMIT = 100_000

APP = '''
import logging
import sys

from autobahn.asyncio.websocket import WebSocketServerFactory

from corvane.websocket.corvane import accept, corvane_class, corvane_method
from corvane.websocket.rpc import WebSocketRPCServerProtocol

logging.basicConfig(level=logging.INFO, format="%(levelname)s:%(name)s:%(message)s", force=True)


@corvane_class
class Meter(WebSocketRPCServerProtocol):
    async def onMessage(self, payload, isBinary):
        logging.info("onMessage %d octets", len(payload))
        await super().onMessage(payload, isBinary)

    @corvane_method
    def measure(self, data):
        return len(data)


class RoomyMessages(WebSocketServerFactory):
    """A message may be ten frames long."""

    def setProtocolOptions(self, **options):
        if "maxMessagePayloadSize" in options:
            options["maxMessagePayloadSize"] *= 10
        super().setProtocolOptions(**options)


class CleanClose(WebSocketServerFactory):
    """Fails a connection with a closing handshake instead of dropping it."""

    def __init__(self, url):
        super().__init__(url)
        self.setProtocolOptions(failByDrop=False)


class CappedExtension(WebSocketServerFactory):
    """Accepts permessage-deflate with the extension's own max_message_size set to the limit;
    the server runs without size options."""

    def setProtocolOptions(self, **options):
        if "perMessageCompressionAccept" in options:
            options["perMessageCompressionAccept"] = capped_accept
        super().setProtocolOptions(**options)


def capped_accept(offers):
    accepted = accept(offers)
    accepted.max_message_size = limit
    return accepted


class CompressingFactory(WebSocketServerFactory):
    """Accepts permessage-deflate itself (run_ssl sets no accept function)."""

    def __init__(self, url):
        super().__init__(url)
        self.setProtocolOptions(perMessageCompressionAccept=accept)


mode, limit, port = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
if mode == "tls":
    Meter().run_ssl("127.0.0.1", port, sys.argv[4], sys.argv[5], ServerFactory=CompressingFactory,
                    max_message_size=limit)
else:
    factory = {"plain": None, "roomy": RoomyMessages, "clean": CleanClose, "capped": CappedExtension}[mode]
    Meter().run("127.0.0.1", port, ServerFactory=factory, max_message_size=0 if mode == "capped" else limit)
'''


class Meter(ServerProcess):
    """The app above: `mode` "plain" (run), "roomy" (run, messages ten times the frame limit),
    "clean" (run, failing with a closing handshake), "capped" (run without size options, the
    limit set on the compression extension) or "tls" (run_ssl with a compressing factory)."""

    def __init__(self, tmp_path, mode, limit, tls_files=()):
        app = tmp_path / "meter_app.py"
        app.write_text(APP)
        self.scheme = "wss" if mode == "tls" else "ws"
        self.message_limit = 10 * limit if mode == "roomy" else limit
        super().__init__(tmp_path, mode, [str(app), mode, str(limit), "{port}"] + list(tls_files))

    def failures_1009(self):
        return self.log().count("failing WebSocket connection (code=1009)")

    def delivered(self):
        """The payload sizes onMessage was called with."""
        return [int(n) for n in re.findall(r"onMessage (\d+) octets", self.log())]

    def peak_rss_kb(self):
        status = open("/proc/%d/status" % self.proc.pid).read()
        return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))

    def reset_peak(self):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")


@pytest.fixture(scope="module")
def servers(tmp_module):
    """servers(mode, limit): the app's server of that mode and limit, started on first use. All
    are stopped when the module's tests are done, and none may have handed onMessage a message
    past its limit."""
    started = {}

    def server(mode, limit=LIMIT, tls_files=()):
        if (mode, limit) not in started:
            started[mode, limit] = Meter(tmp_module, mode, limit, tls_files)
        return started[mode, limit]

    yield server
    stopped = [(s, s.stop()) for s in started.values()]
    for s, status in stopped:
        assert status == 0, s.log()
        assert all(n <= s.message_limit for n in s.delivered()), s.delivered()


def call_frame(kind, size):
    """A call of Meter.measure encoded as exactly `size` octets (JSON text or msgpack binary)."""
    n = size
    for _ in range(4):
        if kind == "json":
            frame = json.dumps({"funcName": "Meter.measure", "args": {"data": "a" * n}, "callId": 1})
        else:
            frame = msgpack.packb({"funcName": "Meter.measure", "args": {"data": b"a" * n}, "callId": 1},
                                  use_bin_type=True)
        if len(frame) == size:
            return frame, n
        n -= len(frame) - size
    raise AssertionError("no %s frame of %d octets" % (kind, size))


def pieces_of(frame, count):
    """The frame cut into `count` fragments (one message of `count` frames)."""
    step = -(-len(frame) // count)
    return [frame[i:i + step] for i in range(0, len(frame), step)]


async def exchange(server, messages, compression="deflate", cafile=None):
    """Send each message (a list of fragments) on one connection and read its answer. Returns the
    answers ("answered", return value), ending with ("closed", close code received) if the
    server closes (the code None when the server dropped the connection without one)."""
    kws = {"ssl": ssl.create_default_context(cafile=cafile)} if cafile else {}
    if compression == "deflate" or compression is None:
        kws["compression"] = compression
    else:
        kws["extensions"] = [compression]
    answers = []
    async with websockets.connect(server.url, max_size=None, **kws) as ws:
        negotiated = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        assert negotiated.startswith("permessage-deflate") is (compression is not None)
        try:
            for fragments in messages:
                await ws.send(fragments[0] if len(fragments) == 1 else fragments)
                reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), 10), raw=False)
                answers.append(("answered", reply.get("return", reply)))
        except websockets.ConnectionClosed as e:
            answers.append(("closed", e.rcvd and e.rcvd.code))
    return answers


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


# ---- the limit of a message, compressed or not ------------------------------------------------

@pytest.mark.parametrize("compression", ["deflate", None])
@pytest.mark.parametrize("kind", ["json", "msgpack"])
@pytest.mark.parametrize("fragments", [1, 4], ids=["one-frame", "four-frames"])
@pytest.mark.parametrize("over", [0, 1], ids=["at-limit", "one-past"])
def test_message_limit_holds_inflated_as_uncompressed(servers, compression, kind, fragments, over):
    plain = servers("plain")
    frame, n = call_frame(kind, LIMIT + over)
    failures = plain.failures_1009()
    answers = run(exchange(plain, [pieces_of(frame, fragments)], compression))
    if over:
        assert answers == [("closed", None)]
        assert plain.failures_1009() == failures + 1
    else:
        assert answers == [("answered", n)]
        assert plain.failures_1009() == failures


@pytest.mark.parametrize("compression", ["deflate", None])
@pytest.mark.parametrize("fragments, size, answered", [
    (1, LIMIT + 1, False),      # one frame past the frame limit, the message well within its own
    (8, 8 * LIMIT, True),       # eight frames at the frame limit: each frame counts from zero
    (12, 11 * LIMIT, False),    # every frame within the frame limit, the message past its own
], ids=["frame-past", "frames-at-limit", "message-past"])
def test_frame_and_message_limits_count_apart(servers, compression, fragments, size, answered):
    roomy = servers("roomy")
    frame, n = call_frame("json", size)
    answers = run(exchange(roomy, [pieces_of(frame, fragments)], compression))
    assert answers == ([("answered", n)] if answered else [("closed", None)])


@pytest.mark.parametrize("offer", [
    "deflate",
    ClientPerMessageDeflateFactory(client_no_context_takeover=True),
], ids=["context-takeover", "no-context-takeover"])
def test_messages_under_the_limit_keep_flowing(servers, offer):
    plain = servers("plain")
    # the same call again and again: with context takeover each later frame is mostly
    # back-references into the previous messages
    frame, n = call_frame("json", LIMIT)
    small, m = call_frame("msgpack", 200)
    messages = [[frame], [frame], pieces_of(small, 2), [frame], pieces_of(frame, 3)]
    assert run(exchange(plain, messages, offer)) == [("answered", k) for k in (n, n, m, n, n)]


@pytest.mark.parametrize("compression", ["deflate", None])
def test_closing_handshake_carries_1009(servers, compression):
    clean = servers("clean")
    frame, _ = call_frame("msgpack", LIMIT + 1)
    assert run(exchange(clean, [[frame]], compression)) == [("closed", 1009)]


@pytest.mark.parametrize("over", [0, 1], ids=["at-limit", "one-past"])
def test_extension_max_message_size_fails_instead_of_cutting(servers, over):
    # autobahn cut the inflated message there and handed on the truncated rest
    frame, n = call_frame("json", LIMIT + over)
    answers = run(exchange(servers("capped"), [[frame]]))
    assert answers == ([("closed", None)] if over else [("answered", n)])


def test_a_message_past_the_limit_after_good_ones_still_fails(servers):
    plain = servers("plain")
    frame, n = call_frame("json", LIMIT)
    past, _ = call_frame("json", LIMIT + 1)
    answers = run(exchange(plain, [[frame], [frame], [past], [frame]]))
    assert answers == [("answered", n), ("answered", n), ("closed", None)]


# ---- a compression bomb -----------------------------------------------------------------------

BOMB = 64 << 20  # inflated octets; about 64 KB on the wire


@pytest.mark.parametrize("kind", ["text", "binary"])
@pytest.mark.parametrize("fragments", [1, 16], ids=["one-frame", "sixteen-frames"])
def test_bomb_is_never_inflated_whole(servers, kind, fragments):
    bombed = servers("plain", BOMB_LIMIT)
    payload = "a" * BOMB if kind == "text" else b"\0" * BOMB
    failures = bombed.failures_1009()
    bombed.reset_peak()
    before = bombed.peak_rss_kb()
    answers = run(exchange(bombed, [pieces_of(payload, fragments)]))
    growth_mb = (bombed.peak_rss_kb() - before) / 1024
    assert answers == [("closed", None)]
    assert bombed.failures_1009() == failures + 1
    assert growth_mb < 16, "server peak RSS grew by %.0f MB for a %d MB bomb" % (growth_mb, BOMB >> 20)
    # the server serves on
    frame, n = call_frame("json", 500)
    assert run(exchange(bombed, [[frame]])) == [("answered", n)]


# ---- run_ssl ----------------------------------------------------------------------------------

@pytest.mark.parametrize("over", [0, 1], ids=["at-limit", "one-past"])
def test_tls_server_with_compression_holds_the_limit(servers, tls_files, over):
    tls = servers("tls", tls_files=tls_files)
    frame, n = call_frame("msgpack", LIMIT + over)
    answers = run(exchange(tls, [[frame]], cafile=tls_files[1]))
    assert answers == ([("closed", None)] if over else [("answered", n)])
