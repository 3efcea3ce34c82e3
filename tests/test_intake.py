"""Frame intake: decoding, message kinds, upload queue, stream cancels and callback replies."""
import asyncio
import logging

import msgpack
import pytest

from harness import (
    LOGGER, SessionDouble, asynctest, items, json_frame, make_conn, msgpack_frame, records, settle,
)


def error(text, name=None, call_id=None):
    return [("funcName", name), ("callId", call_id), ("error", text)]


class Recorder:
    """Connection whose callback runner is replaced by a recording double."""

    def __init__(self):
        self.conn = make_conn()
        self.callbacks = []

        async def runner(funcName, **kwargs):
            self.callbacks.append((funcName, kwargs))

        self.conn.callPythonCallbackFunction = runner


# ---- decoding and kinds -------------------------------------------------------------------------

@pytest.mark.parametrize("payload, binary, sent, logged", [
    (b"not json", False,
     [error("JSONDecodeError: Expecting value: line 1 column 1 (char 0)")],
     ("ERROR", "Error processing message: JSONDecodeError: Expecting value: line 1 column 1 (char 0)")),
    (b"\xff{}", False,
     [error("UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte")],
     ("ERROR", "Error processing message: UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff "
               "in position 0: invalid start byte")),
    (b"42", False, [error("TypeError: argument of type 'int' is not iterable")],
     ("ERROR", "Error processing message: TypeError: argument of type 'int' is not iterable")),
    (b"null", False, [error("TypeError: argument of type 'NoneType' is not iterable")],
     ("ERROR", "Error processing message: TypeError: argument of type 'NoneType' is not iterable")),
    (b"[1, 2]", False, [error("AttributeError: 'list' object has no attribute 'get'")],
     ("ERROR", "Unexpected error processing message: AttributeError: 'list' object has no attribute 'get'")),
    (b'"some text"', False, [error("AttributeError: 'str' object has no attribute 'get'")],
     ("ERROR", "Unexpected error processing message: AttributeError: 'str' object has no attribute 'get'")),
    (b'["callId"]', False, [error("TypeError: list indices must be integers or slices, not str")],
     ("ERROR", "Error processing message: TypeError: list indices must be integers or slices, not str")),
    (b"{}", False, [], None),
    (b'{"funcName": "f", "callId": 3}', False, [], None),
    (msgpack_frame([1, 2]), True, [], None),
    (msgpack_frame("funcName"), True, [], None),
    (b"\xc1", True, [], ("WARNING", "Unexpected binary frame (no pending upload, not msgpack); dropping")),
    (json_frame({"return": 5}), False, [error("KeyError: 'funcName'")],
     ("ERROR", "Error processing message: KeyError: 'funcName'")),
    (json_frame({"funcName": "f", "callId": 8, "args": None}), False,
     [error("TypeError: argument of type 'NoneType' is not iterable", "f", 8)],
     ("ERROR", "Error processing message: TypeError: argument of type 'NoneType' is not iterable")),
])
@asynctest
async def test_frames_that_fail_or_are_ignored(caplog, payload, binary, sent, logged):
    caplog.set_level(logging.INFO, logger=LOGGER)
    conn = make_conn()
    await conn.onMessage(payload, binary)
    assert [items(m) for m in conn.messages()] == sent
    assert records(caplog) == ([logged] if logged else [])
    if logged and logged[0] == "ERROR":
        assert caplog.records[-1].exc_info is not None


@asynctest
async def test_binary_frames_are_counted_in_debug(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    await conn.onMessage(msgpack_frame({"nothing": 1}), True)
    assert records(caplog) == [("DEBUG", "Binary message received: 10 bytes")]


@asynctest
async def test_text_and_msgpack_calls_are_answered_alike():
    conn = make_conn()

    async def add(a, b):
        return a + b

    conn.registerPythonFunctionForRPC("add", add)
    await conn.onMessage(json_frame({"funcName": "add", "args": {"a": 1, "b": 2}, "callId": "x"}), False)
    await conn.onMessage(msgpack_frame({"funcName": "add", "args": {"a": 3, "b": 4}, "callId": "y"}), True)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "add"), ("callId", "x"), ("return", 3)],
        [("funcName", "add"), ("callId", "y"), ("return", 7)],
    ]


@asynctest
async def test_failed_reply_of_a_text_call_names_the_call():
    conn = make_conn()

    async def unpackable():
        return {1, 2}

    conn.registerPythonFunctionForRPC("unpackable", unpackable)
    await conn.onMessage(json_frame({"funcName": "unpackable", "args": {}, "callId": 5}), False)
    [msg] = conn.messages()
    assert items(msg)[:2] == [("funcName", "unpackable"), ("callId", 5)]
    assert msg["error"].startswith("TypeError: Object of type <class 'set'>")


# ---- stream cancels -----------------------------------------------------------------------------

@pytest.mark.parametrize("msg, recorded, logged", [
    ({"stream_cancel": None, "callId": 0, "stream_id": "abc"}, {"abc"}, ["abc"]),
    ({"stream_cancel": False, "callId": 5, "stream_id": "s1"}, {5, "s1"}, ["5", "s1"]),
    ({"stream_cancel": 1}, set(), []),
    ({"stream_cancel": 1, "callId": "", "stream_id": 0}, set(), []),
    ({"stream_cancel": 1, "callId": 9, "args": {}, "funcName": "f", "return": 1}, {9}, ["9"]),
])
@asynctest
async def test_stream_cancel_records_true_values(caplog, msg, recorded, logged):
    caplog.set_level(logging.INFO, logger=LOGGER)
    rec = Recorder()
    await rec.conn.onMessage(json_frame(msg), False)
    assert rec.conn._cancelled_streams == recorded
    assert records(caplog) == [("INFO", "Stream cancel requested: " + v) for v in logged]
    assert rec.conn.sent == [] and rec.callbacks == []


@asynctest
async def test_unhashable_cancel_value_is_reported_after_earlier_values():
    conn = make_conn()
    await conn.onMessage(json_frame({"stream_cancel": 1, "callId": 7, "stream_id": [1]}), False)
    assert conn._cancelled_streams == {7}
    assert [items(m) for m in conn.messages()] == [error("TypeError: unhashable type: 'list'", None, 7)]


@asynctest
async def test_cancelled_set_is_bounded():
    conn = make_conn()
    conn._cancelled_streams.update(range(1024))
    await conn.onMessage(json_frame({"stream_cancel": 1, "stream_id": "fresh"}), False)
    assert len(conn._cancelled_streams) == 1024 and "fresh" in conn._cancelled_streams
    conn._max_cancelled_streams = 2
    conn._cancelled_streams.clear()
    for sid in ("a", "b", "c"):
        await conn.onMessage(json_frame({"stream_cancel": 1, "stream_id": sid}), False)
    assert len(conn._cancelled_streams) == 2 and "c" in conn._cancelled_streams


# ---- callback replies ---------------------------------------------------------------------------

@pytest.mark.parametrize("frame, binary, expected", [
    (json_frame({"funcName": "cb", "return": 5}), False, ("cb", {"input": 5})),
    (json_frame({"funcName": "cb", "return": None}), False, ("cb", {"input": None})),
    (json_frame({"funcName": "cb", "return": [1]}), False, ("cb", {"input": [1]})),
    (json_frame({"funcName": "cb", "return": {"a": 1, "b": 2}}), False, ("cb", {"a": 1, "b": 2})),
    (msgpack_frame({"funcName": "cb", "return": {}}), True, ("cb", {})),
])
@asynctest
async def test_callback_reply_arguments(frame, binary, expected):
    rec = Recorder()
    await rec.conn.onMessage(frame, binary)
    assert rec.callbacks == [expected]
    assert rec.conn.sent == []


@asynctest
async def test_callback_reply_with_non_text_key_is_reported():
    rec = Recorder()
    await rec.conn.onMessage(msgpack_frame({"funcName": "cb", "callId": 2, "return": {b"k": 2}}), True)
    [msg] = rec.conn.messages()
    assert items(msg)[:2] == [("funcName", "cb"), ("callId", 2)]
    assert msg["error"].startswith("TypeError: ")
    assert rec.callbacks == []


# ---- uploads ------------------------------------------------------------------------------------

def upload_conn(**register):
    conn = make_conn()
    conn.received = []

    def upload(blob, **kwargs):
        conn.received.append((blob, kwargs))
        return blob

    conn.registerPythonFunctionForRPC("upload", upload, **register)
    return conn


def announce(call_id, is_binary=True, **extra):
    args = {"isBinary": is_binary, "tag": call_id}
    return json_frame({"funcName": "upload", "args": args, "callId": call_id, **extra})


@asynctest
async def test_announces_pair_with_blobs_in_order():
    conn = upload_conn()
    await conn.onMessage(announce("A", funcNameAttachment="x", session_id="s"), False)
    await conn.onMessage(announce("B"), False)
    assert conn.sent == []
    assert list(conn._pending_binary[0]) == ["funcName", "callId", "args", "blob", "session_id"]
    # while uploads wait, a msgpack call sent as a binary frame is taken as the blob
    call = msgpack_frame({"funcName": "upload", "args": {}, "callId": "C"})
    await conn.onMessage(b"first", True)
    await conn.onMessage(call, True)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "upload"), ("callId", "A"), ("return", b"first")],
        [("funcName", "upload"), ("callId", "B"), ("return", call)],
    ]
    assert conn.received == [(b"first", {"tag": "A"}), (call, {"tag": "B"})]
    assert not conn._pending_binary
    # the same call as a text frame runs at once, uploads waiting or not
    await conn.onMessage(announce("D"), False)
    await conn.onMessage(json_frame({"funcName": "upload", "args": {"blob": b"t".hex()}, "callId": "C"}), False)
    await settle(lambda: len(conn.sent) == 3)
    assert conn.messages()[2]["callId"] == "C"
    assert len(conn._pending_binary) == 1


@asynctest
async def test_concurrent_frames_keep_their_pairing():
    conn = make_conn()

    async def up(blob, tag):
        await asyncio.sleep(0)
        return [tag, blob]

    conn.registerPythonFunctionForRPC("up", up)
    frames = [(json_frame({"funcName": "up", "args": {"isBinary": 1, "tag": t}, "callId": t}), False)
              for t in ("a", "b", "c")]
    frames += [(b"blob-a", True), (b"blob-b", True), (b"blob-c", True)]
    # the WebSocket layer starts each frame's handling as its own task, in arrival order
    await asyncio.gather(*(asyncio.ensure_future(conn.onMessage(p, b)) for p, b in frames))
    assert sorted(m["return"] for m in conn.messages()) == [
        ["a", b"blob-a"], ["b", b"blob-b"], ["c", b"blob-c"]]


@asynctest
async def test_upload_queue_is_bounded():
    conn = upload_conn()
    for cid in range(64):
        await conn.onMessage(announce(cid), False)
    await conn.onMessage(announce(64), False)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "upload"), ("callId", 64), ("error", "Too many binary uploads awaiting their blob.")]]
    assert len(conn._pending_binary) == 64
    await conn.onMessage(b"x", True)
    await conn.onMessage(announce(65), False)
    assert len(conn._pending_binary) == 64
    assert conn._pending_binary[-1]["callId"] == 65
    assert len(conn.sent) == 2


@pytest.mark.parametrize("flag, queued", [
    (0, False), (False, False), (0.0, False),
    (None, True), ("", True), (True, True), ([], True), (2, True),
])
@asynctest
async def test_is_binary_flag_decides_between_call_and_announce(flag, queued):
    conn = make_conn()
    got = []

    async def target(**kwargs):
        got.append(kwargs)
        return "ran"

    conn.registerPythonFunctionForRPC("target", target)
    await conn.onMessage(json_frame({"funcName": "target", "args": {"isBinary": flag}}), False)
    assert len(conn._pending_binary) == int(queued)
    assert got == ([] if queued else [{"isBinary": flag}])
    if queued:
        await conn.onMessage(b"\x00\x01", True)
        assert got == [{"blob": b"\x00\x01"}]


@pytest.mark.parametrize("msg, text, name", [
    ({"args": {"isBinary": 1}, "callId": 1}, "Invalid input: RPC call must include 'funcName'", "unknown"),
    ({"funcName": "exec_it", "args": {"isBinary": 1}, "callId": 1},
     "Invalid input: Function name not allowed: exec_it", "exec_it"),
])
@asynctest
async def test_invalid_announce_is_refused(caplog, msg, text, name):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    await conn.onMessage(json_frame(msg), False)
    assert [items(m) for m in conn.messages()] == [[("funcName", name), ("callId", 1), ("error", text)]]
    assert not conn._pending_binary
    assert not [r for r in records(caplog) if r[0] == "ERROR"]


@asynctest
async def test_announces_share_the_rate_limit():
    conn = upload_conn()
    conn._rate_limit_max_calls = 1
    await conn.onMessage(announce(1), False)
    await conn.onMessage(announce(2), False)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "upload"), ("callId", 2),
         ("error", "Rate limit exceeded for function upload. Please try again later.")]]
    assert len(conn._pending_binary) == 1


@pytest.mark.parametrize("session, runs", [
    (None, False), (SessionDouble(logged_in=False), False), (SessionDouble(logged_in=True), True),
])
@asynctest
async def test_blob_of_a_login_gated_call(session, runs):
    conn = upload_conn(requires_auth=True)
    if session is not None:
        conn.Haldimer = session
    await conn.onMessage(announce(3), False)
    await conn.onMessage(b"data", True)
    expected = ("return", b"data") if runs else ("error", "Access denied! Login required.")
    assert [items(m) for m in conn.messages()] == [[("funcName", "upload"), ("callId", 3), expected]]
    assert not conn._pending_binary
    assert len(conn.received) == int(runs)


@asynctest
async def test_blob_for_unregistered_name_is_answered(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    await conn.onMessage(json_frame({"funcName": "missing", "args": {"isBinary": 1}, "callId": 6}), False)
    await conn.onMessage(b"zz", True)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "missing"), ("callId", 6), ("return", "Python function Not Implemented!")]]


@asynctest
async def test_failing_upload_call_gets_the_worker_error_form():
    conn = make_conn()

    async def bad(blob):
        raise RuntimeError("cannot store %d bytes" % len(blob))

    conn.registerPythonFunctionForRPC("bad", bad)
    await conn.onMessage(msgpack_frame({"funcName": "bad", "args": {"isBinary": True}, "callId": 1}), True)
    await conn.onMessage(b"abc", True)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "bad"), ("callId", 1), ("error", "cannot store 3 bytes"), ("traceback", "")]]


@asynctest
async def test_failed_reply_of_a_blob_call_has_no_call_identity(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()

    def keep(blob):
        return {blob}

    conn.registerPythonFunctionForRPC("keep", keep)
    await conn.onMessage(json_frame({"funcName": "keep", "args": {"isBinary": 1}, "callId": 1}), False)
    await conn.onMessage(b"q", True)
    [msg] = conn.messages()
    assert items(msg)[:2] == [("funcName", None), ("callId", None)]
    assert msg["error"].startswith("TypeError: Object of type <class 'set'>")
    assert [r for r in records(caplog) if r[0] == "ERROR"][0][1].startswith(
        "Error processing message: TypeError: ")


@asynctest
async def test_connection_stays_usable_after_failures():
    conn = make_conn()

    async def echo(v):
        return v

    conn.registerPythonFunctionForRPC("echo", echo)
    await conn.onMessage(b"{broken", False)
    await conn.onMessage(b"\xc1", True)
    await conn.onMessage(json_frame({"funcName": "echo", "args": {"v": 1}, "callId": 1}), False)
    assert items(conn.messages()[-1]) == [("funcName", "echo"), ("callId", 1), ("return", 1)]
