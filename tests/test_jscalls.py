"""Server-initiated calls (push, push with blob, remote call with callback), the callback runner
and its argument-count rules, and calls made from threads other than the connection's loop."""
import asyncio
import threading
import types

import msgpack
import pytest

from harness import in_loop, json_frame, make_conn, settle


def run(coro):
    return asyncio.run(coro)


def frames(conn):
    """Every sent frame: decoded maps for msgpack frames, raw bytes where they do not decode."""
    out = []
    for payload, is_binary in conn.sent:
        assert is_binary
        try:
            out.append(msgpack.unpackb(payload, raw=False))
        except Exception:
            out.append(payload)
    return out


# ---------------------------------------------------------------------------------------------
# Sending
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("args", [{"a": 1, "b": [1, 2]}, [1, 2], 7, None], ids=["map", "list", "number", "none"])
@in_loop
def test_push_message_carries_args_unchanged(args):
    conn = make_conn()
    conn.callJSFunction("show", args)
    assert [list(m.items()) for m in frames(conn)] == [[("funcName", "show"), ("args", args)]]


@pytest.mark.parametrize(
    "args, expected_args",
    [({"a": 1}, {"a": 1, "isBinary": True}), ({"isBinary": 0, "a": 1}, {"isBinary": True, "a": 1})],
    ids=["added-last", "kept-in-place"],
)
@in_loop
def test_push_with_blob_sends_header_then_raw_bytes(args, expected_args):
    conn = make_conn()
    conn.callJSFunctionBinary("take", args, b"\x00\xffraw")
    header, blob = frames(conn)
    assert list(header.items()) == [("funcName", "take"), ("args", expected_args)]
    assert list(header["args"]) == list(expected_args)  # key order
    assert blob == b"\x00\xffraw"
    assert args == expected_args  # the caller's own map was marked


@in_loop
def test_push_with_blob_failures():
    conn = make_conn()
    for bad in (None, [1]):
        with pytest.raises(TypeError):
            conn.callJSFunctionBinary("take", bad, b"x")
    assert conn.sent == []

    def refuse(message, isBinary=True):
        raise RuntimeError("no wire")

    conn.sendSerializedMessage = refuse
    args = {}
    with pytest.raises(RuntimeError, match="no wire"):
        conn.callJSFunctionBinary("take", args, b"x")
    assert conn.sent == [] and args == {"isBinary": True}


@in_loop
def test_remote_call_sends_then_keeps_the_callback():
    conn = make_conn()
    seen = []

    def cb(result):
        seen.append(result)

    def send_and_look(message, isBinary=True):
        seen.append(("sent", "ask" in conn.callbacks))
        conn.sent.append((msgpack.packb(message), True))

    conn.sendSerializedMessage = send_and_look
    conn.callCorvanethonFunction("ask", None, {"q": 1}, cb)
    assert seen == [("sent", False)]
    assert conn.callbacks["ask"] is cb
    assert [list(m.items()) for m in frames(conn)] == [[("funcName", "ask"), ("session_id", None), ("args", {"q": 1})]]


@in_loop
def test_remote_call_whose_send_fails_keeps_no_callback():
    conn = make_conn()

    def refuse(message, isBinary=True):
        raise ValueError("nope")

    conn.sendSerializedMessage = refuse
    with pytest.raises(ValueError):
        conn.callCorvanethonFunction("ask", "s", {}, print)
    assert "ask" not in conn.callbacks


# ---------------------------------------------------------------------------------------------
# Running callbacks
# ---------------------------------------------------------------------------------------------


class Recorder:
    def __init__(self):
        self.calls = []

    def with_input(self, input):
        self.calls.append(("with_input", input))

    def with_result(self, result):
        self.calls.append(("with_result", result))

    def two(self, a, b=None):
        self.calls.append(("two", a, b))

    def only_kwargs(self, **kw):
        self.calls.append(("only_kwargs", kw))

    def with_input_default(self, input=None, other=None):
        self.calls.append(("with_input_default", input, other))


def plain_one(result):
    return result


@pytest.mark.parametrize(
    "method, kwargs, expected",
    [
        ("with_input", {"input": 5}, ("with_input", 5)),  # count 2, first key is the parameter
        ("with_result", {"input": 5}, ("with_result", {"input": 5})),  # count 2, map passed whole
        ("two", {"a": 1, "b": 2}, ("two", 1, 2)),  # count 3: keywords
        ("two", {}, TypeError),  # count 3, empty map: keyword call without a
        ("with_input_default", {"input": 5}, ("with_input_default", 5, None)),
        ("only_kwargs", {"x": 1}, ("only_kwargs", {})),  # count 1: never sees the answer
        ("with_result", {"result": 1, "x": 2}, TypeError),  # first key matches: keywords, x unexpected
        ("with_result", {}, IndexError),  # count 2 without a first key: not called
    ],
)
def test_callback_argument_rules(method, kwargs, expected):
    async def body():
        conn = make_conn()
        rec = Recorder()
        conn.registerPythonCallbackFunctionForRPC("cb", getattr(rec, method))
        if isinstance(expected, type):
            with pytest.raises(expected):
                await conn.callPythonCallbackFunction("cb", **kwargs)
            assert rec.calls == []
        else:
            await conn.callPythonCallbackFunction("cb", **kwargs)
            assert rec.calls == [expected]
        assert conn.sent == []

    run(body())


def test_plain_one_parameter_callback_gets_no_arguments():
    async def body():
        conn = make_conn()
        conn.registerPythonCallbackFunctionForRPC("cb", plain_one)
        with pytest.raises(TypeError, match="missing 1 required positional argument"):
            await conn.callPythonCallbackFunction("cb", input=1)

    run(body())


def test_callback_runs_on_loop_when_coroutine_else_on_the_pool():
    async def body():
        conn = make_conn()
        where = {}

        async def coro_cb(self_, input):
            where["coro"] = threading.get_ident()
            return input * 2

        def plain_cb(self_, input):
            where["plain"] = threading.get_ident()
            return input * 3

        conn.registerPythonCallbackFunctionForRPC("c", types.MethodType(coro_cb, conn))
        conn.registerPythonCallbackFunctionForRPC("p", types.MethodType(plain_cb, conn))
        assert await conn.callPythonCallbackFunction("c", input=2) == 4
        assert await conn.callPythonCallbackFunction("p", input=2) == 6
        assert where["coro"] == threading.get_ident()
        assert where["plain"] != threading.get_ident()

    run(body())


def test_unknown_name_runs_default_and_failures_of_the_lookup():
    async def body():
        conn = make_conn()
        assert await conn.callPythonCallbackFunction("never") == "Python function Not Implemented!"
        assert conn.sent == []
        with pytest.raises(TypeError, match="unhashable"):
            await conn.callPythonCallbackFunction(["x"])
        import functools

        conn.registerPythonCallbackFunctionForRPC("partial", functools.partial(plain_one, 1))
        with pytest.raises(AttributeError):
            await conn.callPythonCallbackFunction("partial", input=1)
        conn.registerPythonCallbackFunctionForRPC("boom", types.MethodType(lambda self, input: 1 / 0, conn))
        with pytest.raises(ZeroDivisionError):
            await conn.callPythonCallbackFunction("boom", input=1)
        assert set(conn.callbacks) == {"partial", "boom"}

    run(body())


def test_reply_frames_reach_the_latest_callback():
    async def body():
        conn = make_conn()
        first, second = Recorder(), Recorder()
        conn.callCorvanethonFunction("ask", None, {}, first.with_input)
        conn.callCorvanethonFunction("ask", None, {}, second.with_input)
        await conn.onMessage(json_frame({"funcName": "ask", "return": 5}), False)
        await conn.onMessage(json_frame({"funcName": "ask", "return": {"input": 6}}), False)
        assert first.calls == [] and second.calls == [("with_input", 5), ("with_input", 6)]
        assert len(conn.sent) == 2  # the two remote calls, nothing in answer to the replies

    run(body())


# ---------------------------------------------------------------------------------------------
# Calls from other threads are carried out on the connection's loop
# ---------------------------------------------------------------------------------------------


def threaded_conn(loop):
    conn = make_conn()
    conn.factory = types.SimpleNamespace(loop=loop)
    conn.send_threads = []
    inner = conn.sendMessage

    def sendMessage(payload, isBinary=False, *a, **k):
        conn.send_threads.append(threading.get_ident())
        inner(payload, isBinary)

    conn.sendMessage = sendMessage
    return conn


class ThreadRecordingDict(dict):
    def __init__(self):
        super().__init__()
        self.write_threads = []

    def __setitem__(self, key, value):
        self.write_threads.append(threading.get_ident())
        super().__setitem__(key, value)


def test_calls_from_a_pool_thread_run_on_the_loop_in_order():
    async def body():
        loop = asyncio.get_running_loop()
        conn = threaded_conn(loop)
        conn.callbacks = ThreadRecordingDict()
        loop_thread = threading.get_ident()
        cb = Recorder().with_input
        args = {"k": 1}

        def from_pool():
            conn.callJSFunction("push", {"n": 1})
            conn.callJSFunctionBinary("blob", args, b"BYTES")
            marked = dict(args)  # marked at once, on the calling thread
            conn.callCorvanethonFunction("ask", "sid", {"q": 2}, cb)
            conn.registerPythonCallbackFunctionForRPC("other", print)
            return marked

        assert await loop.run_in_executor(None, from_pool) == {"k": 1, "isBinary": True}
        await settle(lambda: "other" in conn.callbacks)
        assert frames(conn) == [
            {"funcName": "push", "args": {"n": 1}},
            {"funcName": "blob", "args": {"k": 1, "isBinary": True}},
            b"BYTES",
            {"funcName": "ask", "session_id": "sid", "args": {"q": 2}},
        ]
        # the transport and the callback map were touched only on the loop thread
        assert set(conn.send_threads) == {loop_thread}
        assert conn.callbacks == {"ask": cb, "other": print}
        assert conn.callbacks.write_threads == [loop_thread, loop_thread]

    run(body())


def test_plain_rpc_pushes_from_the_pool_through_the_loop():
    async def body():
        loop = asyncio.get_running_loop()
        conn = threaded_conn(loop)

        def notify(n):
            conn.callJSFunction("progress", {"n": n})
            return "ok"

        conn.registerPythonFunctionForRPC("notify", notify)
        await conn.onMessage(json_frame({"funcName": "notify", "args": {"n": 3}, "callId": 1}), False)
        await settle(lambda: len(conn.sent) == 2)
        assert {m["funcName"] for m in frames(conn)} == {"progress", "notify"}
        assert set(conn.send_threads) == {threading.get_ident()}

    run(body())


def test_on_the_loop_thread_calls_act_at_once_and_raise_to_the_caller():
    async def body():
        conn = threaded_conn(asyncio.get_running_loop())
        conn.callCorvanethonFunction("ask", None, {}, print)
        assert len(conn.sent) == 1 and conn.callbacks == {"ask": print}
        with pytest.raises(TypeError, match="is not JSON serializable"):
            conn.callJSFunction("push", {1, 2})

    run(body())


def test_failure_on_the_loop_after_hand_over_is_logged(caplog):
    async def body():
        loop = asyncio.get_running_loop()
        conn = threaded_conn(loop)
        await loop.run_in_executor(None, conn.callCorvanethonFunction, "ask", None, {1, 2}, print)
        await settle(lambda: any("callCorvanethonFunction failed" in r.getMessage() for r in caplog.records))
        assert conn.sent == [] and "ask" not in conn.callbacks  # send failed: no callback kept

    run(body())


def test_hand_over_to_a_closed_loop_is_an_error():
    async def body():
        closed = asyncio.new_event_loop()
        closed.close()
        conn = threaded_conn(closed)  # this thread runs another loop: not the connection's
        with pytest.raises(RuntimeError, match="closed"):
            conn.callJSFunction("push", {})
        assert conn.sent == []

    run(body())
