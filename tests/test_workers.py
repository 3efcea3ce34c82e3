"""Running a call and answering it: NewWorker, localPythonFunctionCall, WorkerReply,
_reply_or_error, WorkerError and RPCWorkerError, on the coroutine road and the thread-pool road."""
import asyncio
import logging
import traceback

import pytest
from autobahn.exception import Disconnected

from corvane.websocket import rpc
from harness import LOGGER, json_frame, make_conn, settle

pytestmark = pytest.mark.usefixtures("loop")  # a current event loop for every test

NOT_IMPLEMENTED = "Python function Not Implemented!"


class Server(rpc.WebSocketRPCServerProtocol):
    async def cadd(self, a, b=0):
        return a + b

    def padd(self, a, b=0):
        return a + b

    async def cfail(self, x=None):
        raise ValueError("bad password=hunter2")

    def pfail(self, x=None):
        raise ValueError("bad password=hunter2")

    async def cwho(self, session_id, x=None):
        return [session_id, x]

    def pwho(self, session_id, x=None):
        return [session_id, x]

    async def cset(self):
        return {1, 2}

    def pset(self):
        return {1, 2}

    async def cgen(self):
        return (i for i in range(2))


class Twin:
    """Plain Python twin of the worker's entry point: CPython's own texts for bad arguments."""

    def localPythonFunctionCall(self, funcName, session_id, **kwargs):
        pass


Twin.__qualname__ = "WebSocketRPCServerProtocol"
Twin.localPythonFunctionCall.__qualname__ = "WebSocketRPCServerProtocol.localPythonFunctionCall"
Twin.localPythonFunctionCall.__module__ = rpc.__name__


def cpython_text(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.fixture
def conn():
    conn = make_conn(Server)
    for name in ("cadd", "padd", "cfail", "pfail", "cwho", "pwho", "cset", "pset", "cgen"):
        conn.registerPythonFunctionForRPC(name, getattr(conn, name))
    return conn


def call(loop, conn, count=1, **message):
    """Send one call message as a JSON frame and return the first `count` frames it produced."""
    message.setdefault("args", {})
    before = len(conn.sent)

    async def go():
        await conn.onMessage(json_frame(message), False)
        await settle(lambda: len(conn.sent) >= before + count)

    loop.run_until_complete(go())
    return conn.messages()[before:before + count]


def run(loop, coro):
    return loop.run_until_complete(coro)


ROADS = ["c", "p"]  # coroutine road, thread-pool road


# ---- replies ----

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("extra, name", [
    ({}, "add"),
    ({"funcNameAttachment": None}, "add"),
    ({"funcNameAttachment": "grid"}, "add_grid"),
    ({"funcNameAttachment": ""}, "add_"),
])
def test_reply_carries_name_call_id_and_result(loop, conn, road, extra, name):
    [msg] = call(loop, conn, funcName=road + "add", args={"a": 2, "b": 3}, callId=7, **extra)
    assert msg == {"funcName": road + name, "callId": 7, "return": 5}
    assert list(msg) == ["funcName", "callId", "return"]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("extra, expected", [
    ({"session_id": "S1"}, ["S1", 4]),
    ({}, [None, 4]),
])
def test_session_id_goes_first_to_functions_that_want_it(loop, conn, road, extra, expected):
    [msg] = call(loop, conn, funcName=road + "who", args={"x": 4}, **extra)
    assert msg == {"funcName": road + "who", "callId": None, "return": expected}


def test_unregistered_name_is_answered_with_an_ordinary_reply(loop, conn):
    [msg] = call(loop, conn, funcName="nothingHere", callId="q")
    assert msg == {"funcName": "nothingHere", "callId": "q", "return": NOT_IMPLEMENTED}


def test_new_worker_answers_unregistered_names_and_builds_the_record(loop, conn):
    request = {"funcName": "ghost", "args": {}, "isReturnBinary": False, "callId": 3,
               "funcNameAttachment": "tail", "blob": b"x"}
    record = run(loop, conn.NewWorker(request))
    assert record == {"funcName": "ghost", "funcNameAttachment": "tail", "returnValue": NOT_IMPLEMENTED,
                      "callId": 3, "isReturnBinary": False}
    assert list(record) == ["funcName", "funcNameAttachment", "returnValue", "callId", "isReturnBinary"]


def test_plain_function_on_the_worker_road_runs_inline_and_is_not_awaited(loop, conn):
    # a plain function's awaitable result is a value like any other
    marker = asyncio.sleep(0)
    conn.registerPythonFunctionForRPC("giveAwaitable", lambda: marker)
    record = run(loop, conn.NewWorker({"funcName": "giveAwaitable", "args": {}, "isReturnBinary": False}))
    assert record["returnValue"] is marker
    marker.close()


def test_registry_is_read_when_the_call_runs(loop, conn):
    async def later():
        return "new"
    request = {"funcName": "cadd", "args": {}, "isReturnBinary": False}
    coro = conn.NewWorker(request)
    conn.registerPythonFunctionForRPC("cadd", later)  # replaced after the worker was made
    assert run(loop, coro)["returnValue"] == "new"


def test_generator_result_streams_with_attachment_only_on_the_start_message(loop, conn):
    msgs = call(loop, conn, count=4, funcName="cgen", callId=1, funcNameAttachment="t")
    assert [m.get("streaming") for m in msgs] == ["start", "row", "row", "end"]
    assert [m["funcName"] for m in msgs] == ["cgen_t", "cgen", "cgen", "cgen"]
    assert all(m["callId"] == 1 for m in msgs)


def test_worker_reply_refuses_a_missing_record(loop, conn):
    with pytest.raises(Exception) as info:
        run(loop, conn.WorkerReply(None))
    assert type(info.value) is Exception
    assert str(info.value) == "No response returned from NewWorker"


def test_worker_reply_attachment_must_be_text(loop, conn):
    record = {"funcName": "f", "funcNameAttachment": 5, "returnValue": 1, "callId": None,
              "isReturnBinary": False}
    with pytest.raises(TypeError) as info:
        run(loop, conn.WorkerReply(record))
    assert str(info.value) == cpython_text(lambda: "f_" + 5)
    assert conn.sent == []


# ---- failures on the coroutine road: the worker-error form, not masked ----

@pytest.mark.parametrize("send_tracebacks", [False, True])
def test_coroutine_failure_sends_the_unmasked_worker_error(loop, conn, caplog, send_tracebacks):
    conn.send_tracebacks_to_client = send_tracebacks
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        [msg] = call(loop, conn, funcName="cfail", callId=9)
    assert list(msg) == ["funcName", "callId", "error", "traceback"]
    assert msg["funcName"] == "cfail" and msg["callId"] == 9
    assert msg["error"] == "bad password=hunter2"
    if send_tracebacks:
        assert "Traceback (most recent call last)" in msg["traceback"]
        assert "ValueError: bad password=hunter2" in msg["traceback"]
    else:
        assert msg["traceback"] == ""
    [record] = [r for r in caplog.records if r.getMessage().startswith("Function cfail failed:")]
    assert record.levelno == logging.ERROR
    assert "\n with error bad password=hunter2 \nTraceback: " in record.getMessage()
    assert "ValueError" in record.getMessage() and record.exc_info is None


def test_coroutine_failure_without_call_id_keeps_the_key(loop, conn):
    [msg] = call(loop, conn, funcName="cfail")
    assert "callId" in msg and msg["callId"] is None


def test_send_tracebacks_on_the_class(loop):
    cls = type("Loud", (Server,), {"send_tracebacks_to_client": True})
    conn = make_conn(cls)
    conn.registerPythonFunctionForRPC("cfail", conn.cfail)
    [msg] = call(loop, conn, funcName="cfail")
    assert "ValueError" in msg["traceback"]


@pytest.mark.parametrize("args", [
    {"a": 1, "zzz": 1},     # unexpected keyword
    {"b": 1},               # missing required argument
])
def test_argument_errors_carry_cpythons_texts_on_both_roads(loop, conn, args):
    [c_msg] = call(loop, conn, funcName="cadd", args=args, callId=1)
    [p_msg] = call(loop, conn, funcName="padd", args=args, callId=2)
    assert c_msg["error"] == cpython_text(Server.cadd, None, **args)
    assert p_msg == {"funcName": "padd", "callId": 2, "error": cpython_text(Server.padd, None, **args)}


@pytest.mark.parametrize("key", ["funcName", "session_id", "self"])
def test_arguments_named_like_the_workers_own_parameters_fail(loop, conn, key):
    expected = cpython_text(Twin().localPythonFunctionCall, "cadd", None, **{key: 1})
    [msg] = call(loop, conn, funcName="cadd", args={key: 1, "a": 1}, callId=1)
    assert msg["error"] == expected
    assert "traceback" in msg  # the worker-error form


@pytest.mark.parametrize("args", [None, 5, [("a", 1)]])
def test_new_worker_with_args_that_are_not_a_map(loop, conn, args):
    expected = cpython_text(lambda: Twin().localPythonFunctionCall("cadd", None, **args))
    with pytest.raises(rpc.RPCWorkerError) as info:
        run(loop, conn.NewWorker({"funcName": "cadd", "args": args, "isReturnBinary": False}))
    assert info.value.error_text == expected


def test_new_worker_with_non_text_keywords(loop, conn):
    expected = cpython_text(lambda: Twin().localPythonFunctionCall("cadd", None, **{1: 2}))
    with pytest.raises(rpc.RPCWorkerError) as info:
        run(loop, conn.NewWorker({"funcName": "cadd", "args": {1: 2}, "isReturnBinary": False}))
    assert info.value.error_text == expected


def test_new_worker_turns_a_failure_into_a_chained_worker_error(loop, conn):
    with pytest.raises(rpc.RPCWorkerError) as info:
        run(loop, conn.NewWorker({"funcName": "cfail", "args": {}, "isReturnBinary": False, "callId": [1]}))
    err = info.value
    assert (err.func_name, err.error_text, err.call_id) == ("cfail", "bad password=hunter2", [1])
    assert err.args == ("bad password=hunter2",)
    assert isinstance(err.__cause__, ValueError)
    assert "Traceback (most recent call last)" in err.traceback_text
    assert err.traceback_text.rstrip().endswith("ValueError: bad password=hunter2")


def reraise_in_helper():
    try:
        raise ValueError("again")
    except ValueError:
        raise


async def reraised_coroutine():
    reraise_in_helper()


def reraised_plain():
    reraise_in_helper()


@pytest.mark.parametrize("func", [reraised_coroutine, reraised_plain], ids=["coroutine", "thread-pool"])
def test_failure_traceback_holds_every_frame_of_a_reraised_failure(loop, conn, caplog, func):
    # The failure was caught and re-raised in a helper: its traceback, as `except` would see it,
    # runs through the calling frame as well, not only the helper's.
    conn.send_tracebacks_to_client = True
    conn.registerPythonFunctionForRPC("reraise", func)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        call(loop, conn, funcName="reraise", callId=1)
    (record,) = [r for r in caplog.records if r.name == LOGGER]
    if record.exc_info:  # thread-pool road: the record carries the failure
        shown = "".join(traceback.format_exception(*record.exc_info))
    else:  # coroutine road: the worker error's traceback text
        shown = record.getMessage()
    assert "in " + func.__name__ in shown
    assert "in reraise_in_helper" in shown


def test_new_worker_needs_is_return_binary_before_the_call(loop, conn):
    called = []
    conn.registerPythonFunctionForRPC("spy", lambda: called.append(1))
    with pytest.raises(rpc.RPCWorkerError) as info:
        run(loop, conn.NewWorker({"funcName": "spy", "args": {}}))
    assert info.value.error_text == "'isReturnBinary'"
    assert isinstance(info.value.__cause__, KeyError)
    assert called == []


def test_new_worker_lets_cancellation_through(loop, conn):
    started = asyncio.Event()

    async def forever():
        started.set()
        await asyncio.sleep(10)
    conn.registerPythonFunctionForRPC("forever", forever)

    async def go():
        task = asyncio.ensure_future(conn.NewWorker({"funcName": "forever", "args": {}, "isReturnBinary": False}))
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    run(loop, go())
    assert conn.sent == []


def test_rpc_worker_error_fields():
    err = rpc.RPCWorkerError("f", "text", "tb")
    assert isinstance(err, Exception)
    assert (err.func_name, err.error_text, err.traceback_text, err.call_id) == ("f", "text", "tb", None)
    assert err.args == ("text",) and str(err) == "text"
    assert rpc.RPCWorkerError("f", "t", "tb", call_id=4).call_id == 4
    assert rpc.RPCWorkerError.__module__ == "corvane.websocket.rpc"


# ---- failures on the thread-pool road: the plain form, masked ----

def test_pool_failure_sends_the_masked_plain_error(loop, conn):
    [msg] = call(loop, conn, funcName="pfail", callId=3)
    assert msg == {"funcName": "pfail", "callId": 3, "error": "bad password: [REDACTED]"}


@pytest.mark.parametrize("extra, expected_text", [
    ({"funcNameAttachment": 5}, lambda: cpython_text(lambda: "pset_" + 5)),
    ({}, lambda: "Object of type <class 'set'> with value of {1, 2} is not JSON serializable"),
])
def test_pool_reply_failure_becomes_a_serialisation_error(loop, conn, caplog, extra, expected_text):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        [msg] = call(loop, conn, funcName="pset", callId=4, **extra)
    text = expected_text()
    assert msg == {"funcName": "pset", "callId": 4, "error": "Failed to serialize return value: " + text}
    [record] = [r for r in caplog.records if r.getMessage().startswith("Failed to send reply for pset")]
    assert record.getMessage() == "Failed to send reply for pset: TypeError: " + text
    assert record.exc_info and record.exc_info[0] is TypeError


def test_reply_or_error_masks_and_never_raises(loop, conn):
    def broken(message, isBinary=True):
        raise RuntimeError("password=topsecret leaked")
    conn.sendSerializedMessage = broken
    sent = []
    conn._safe_send_error = lambda *a: sent.append(a)
    record = {"funcName": "f", "funcNameAttachment": None, "returnValue": 1, "callId": 2,
              "isReturnBinary": False}
    assert run(loop, conn._reply_or_error(record)) is None
    assert sent == [("f", 2, "Failed to serialize return value: password=topsecret leaked", True)]


def test_coroutine_road_reply_failure_reaches_the_intake(loop, conn, caplog):
    # a set cannot be packed: reported by the intake's generic handler, not as a serialisation error
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        [msg] = call(loop, conn, funcName="cset", callId=5)
    assert not msg["error"].startswith("Failed to serialize")
    assert "is not JSON serializable" in msg["error"]


# ---- WorkerError ----

def test_worker_error_with_a_plain_exception(conn, caplog):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        conn.WorkerError(ValueError("plain"))
    assert conn.messages() == [{"funcName": "function name not yet set", "callId": None, "error": "plain",
                                "traceback": ""}]
    assert [r.getMessage() for r in caplog.records] == [
        "Function function name not yet set failed:\n with error plain \nTraceback: "]


def test_worker_error_sends_values_as_held(conn):
    err = rpc.RPCWorkerError("f", "password=x", "TB", call_id={"k": 1})
    conn.send_tracebacks_to_client = True
    conn.WorkerError(err)
    assert conn.messages() == [{"funcName": "f", "callId": {"k": 1}, "error": "password=x", "traceback": "TB"}]


class Prickly:
    """An attribute read that fails for another reason than absence."""

    @property
    def func_name(self):
        raise RuntimeError("no reading")


def test_worker_error_only_defaults_missing_attributes(conn):
    with pytest.raises(RuntimeError):
        conn.WorkerError(Prickly())
    assert conn.sent == []


@pytest.mark.parametrize("exc, swallowed", [
    (Disconnected("gone"), True),
    (ConnectionResetError("reset"), True),
    (OSError("os"), True),
    (RuntimeError("other"), False),
])
def test_worker_error_send_failures(conn, caplog, exc, swallowed):
    def broken(message, isBinary=True):
        raise exc
    conn.sendSerializedMessage = broken
    err = rpc.RPCWorkerError("f", "t", "tb")
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        if swallowed:
            conn.WorkerError(err)
        else:
            with pytest.raises(RuntimeError):
                conn.WorkerError(err)
    lines = [r.getMessage() for r in caplog.records if r.getMessage().startswith("Connection error")]
    expected = ["Connection error while sending error for f: %s: %s" % (type(exc).__name__, exc)]
    assert lines == (expected if swallowed else [])


# ---- debug records ----

@pytest.mark.parametrize("name, text", [("cadd", "cadd is a coroutine"), ("padd", "padd is not a coroutine")])
def test_debug_record_names_the_kind_only_when_enabled(loop, conn, caplog, name, text):
    request = {"funcName": name, "args": {"a": 1}, "isReturnBinary": False}
    with caplog.at_level(logging.INFO, logger=LOGGER):
        run(loop, conn.NewWorker(dict(request)))
    assert text not in caplog.text
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        run(loop, conn.NewWorker(dict(request)))
    assert [r.levelno for r in caplog.records if r.getMessage() == text] == [logging.DEBUG]
