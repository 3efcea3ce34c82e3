"""In-process harness: a connection object whose sent frames are captured and decoded.

    conn = make_conn()                      # object of a fresh subclass of the protocol class
    await conn.onMessage(json_frame(...), False)
    conn.sent                               # list of (payload, isBinary) as sendMessage got them
    conn.messages()                         # the msgpack frames decoded (raw=False)
"""
import asyncio
import functools
import json

import msgpack

from corvane.websocket import rpc

LOGGER = "corvane.websocket.rpc"


def make_conn(cls=None, **attrs):
    """Build a connection of `cls` (default: a bare subclass) with sendMessage captured."""
    if cls is None:
        cls = type("TestServer", (rpc.WebSocketRPCServerProtocol,), {})
    conn = cls()
    conn.sent = []

    def sendMessage(payload, isBinary=False, *args, **kwargs):
        conn.sent.append((payload, isBinary))

    conn.sendMessage = sendMessage
    conn.messages = lambda: [msgpack.unpackb(p, raw=False) for p, b in conn.sent if b]
    for k, v in attrs.items():
        setattr(conn, k, v)
    return conn


def json_frame(obj):
    return json.dumps(obj).encode("utf-8")


def msgpack_frame(obj):
    return msgpack.packb(obj, use_bin_type=True)


class SessionDouble:
    """Stands in for the connection's session object: isLoggedIn, isPermittedToPerform, stop."""

    def __init__(self, logged_in=False, permitted=False, stop_error=None):
        self.logged_in = logged_in
        self.permitted = permitted
        self.stop_error = stop_error
        self.stopped = 0

    def isLoggedIn(self):
        return self.logged_in

    def isPermittedToPerform(self, action):
        if not isinstance(action, str):
            raise TypeError("action must be str")
        return self.logged_in and self.permitted

    def stop(self):
        self.stopped += 1
        if self.stop_error is not None:
            raise self.stop_error


async def settle(predicate, timeout=2.0):
    """Wait (bounded) until predicate() is true; pool calls answer from other threads."""
    loop = asyncio.get_running_loop()
    end = loop.time() + timeout
    while not predicate():
        if loop.time() > end:
            raise AssertionError("condition not reached within %.1fs" % timeout)
        await asyncio.sleep(0.005)


def asynctest(fn):
    """Run an async test function to its end in a new event loop, bounded to 5 seconds."""

    @functools.wraps(fn)
    def run(*args, **kwargs):
        return asyncio.run(asyncio.wait_for(fn(*args, **kwargs), 5))

    return run


def in_loop(test):
    """Run a synchronous test inside a running event loop (connections are built in one)."""

    @functools.wraps(test)
    def wrapper(*args, **kwargs):
        async def body():
            return test(*args, **kwargs)

        return asyncio.run(body())

    return wrapper


def records(caplog, level=None):
    """(level name, message) of the rpc module's log records, of one level when given."""
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


def items(msg):
    """A decoded message's entries in their order (the order is part of the message)."""
    return list(msg.items())
