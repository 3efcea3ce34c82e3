"""Plain functions on the shared thread pool: the work item, the metrics hook, the sync-timeout
watcher and the set of timed-out calls whose late outcome is dropped."""
import asyncio
import concurrent.futures
import logging
import threading
import time

import pytest

from corvane.websocket import rpc
from harness import LOGGER, json_frame, make_conn, settle

pytestmark = pytest.mark.usefixtures("loop")  # a current event loop for every test

NOT_IMPLEMENTED = "Python function Not Implemented!"


class Interrupt(BaseException):
    pass


def raises_own_timeout():
    raise TimeoutError("own deadline")


class Server(rpc.WebSocketRPCServerProtocol):
    def echo(self, x=None):
        return x

    def slow(self, delay, fail=False):
        time.sleep(delay)
        if fail:
            raise ValueError("late failure")
        return "done"

    def fail(self):
        raise ValueError("plain failure")

    def interrupt(self):
        raise Interrupt()

    def own_timeout(self):
        raise TimeoutError("own deadline")

    def with_session(self, session_id, x=None):
        return [session_id, x]


class Metrics:
    def __init__(self):
        self.calls = []

    def __call__(self, name, elapsed, ok):
        self.calls.append((name, elapsed, ok))


@pytest.fixture
def metrics():
    return Metrics()


@pytest.fixture
def conn(metrics):
    conn = make_conn(Server, rpc_metrics_hook=metrics)
    for name in ("echo", "fail", "interrupt", "own_timeout", "with_session"):
        conn.registerPythonFunctionForRPC(name, getattr(conn, name))
    conn.registerPythonFunctionForRPC("slow", conn.slow, timeout=0.1)
    return conn


def send(loop, conn, **message):
    message.setdefault("args", {})
    loop.run_until_complete(conn.onMessage(json_frame(message), False))


def wait(loop, predicate, timeout=2.0):
    loop.run_until_complete(settle(predicate, timeout))


def logged(caplog, prefix):
    return [r for r in caplog.records if r.getMessage().startswith(prefix)]


# ---- the work item ----

@pytest.mark.parametrize("message, reply, ok", [
    ({"funcName": "echo", "args": {"x": [1, "a"]}, "callId": 1},
     {"funcName": "echo", "callId": 1, "return": [1, "a"]}, True),
    ({"funcName": "fail", "callId": 2},
     {"funcName": "fail", "callId": 2, "error": "plain failure"}, False),
    ({"funcName": "missing", "callId": 3},
     {"funcName": "missing", "callId": 3, "return": NOT_IMPLEMENTED}, True),
    ({"funcName": "with_session", "args": {"x": 1}, "callId": 4, "session_id": "s1"},
     {"funcName": "with_session", "callId": 4, "return": ["s1", 1]}, True),
    ({"funcName": "with_session", "args": {"x": 2}, "callId": 5},  # no session id: none comes first
     {"funcName": "with_session", "callId": 5, "return": [None, 2]}, True),
])
def test_outcome_and_metrics(loop, conn, metrics, caplog, message, reply, ok):
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        send(loop, conn, **message)
        wait(loop, lambda: conn.sent)
    assert conn.messages() == [reply]
    [(name, elapsed, got_ok)] = metrics.calls
    assert (name, got_ok) == (message["funcName"], ok)
    assert isinstance(elapsed, float) and 0 <= elapsed < 1
    failed = logged(caplog, "Function fail failed: ")
    if ok:
        assert failed == []
    else:
        [record] = failed
        assert record.getMessage() == "Function fail failed: plain failure"
        assert record.levelno == logging.ERROR and record.exc_info[0] is ValueError


def test_dispatcher_returns_before_the_function_has_run(loop, conn):
    release = threading.Event()
    conn.registerPythonFunctionForRPC("held", lambda: release.wait(timeout=2))
    send(loop, conn, funcName="held", callId=1)
    assert conn.sent == [] and not release.is_set()
    release.set()
    wait(loop, lambda: conn.sent)
    assert conn.messages() == [{"funcName": "held", "callId": 1, "return": True}]


def test_failure_outside_the_exception_family_leaves_the_work_item(loop, conn, metrics):
    future = conn.executor.submit(conn.callPythonFunctionWrapper,
                                  {"funcName": "interrupt", "args": {}}, loop)
    assert isinstance(future.exception(timeout=2), Interrupt)
    loop.run_until_complete(asyncio.sleep(0.02))
    assert metrics.calls == [] and conn.sent == []


def test_registry_is_read_on_the_pool_thread(loop, conn):
    obj = {"funcName": "echo", "args": {"x": 1}, "callId": 1, "isReturnBinary": False}
    conn.registerPythonFunctionForRPC("echo", lambda x: ("replaced", x))
    conn.executor.submit(conn.callPythonFunctionWrapper, obj, loop).result(timeout=2)
    wait(loop, lambda: conn.sent)
    assert conn.messages() == [{"funcName": "echo", "callId": 1, "return": ["replaced", 1]}]


# ---- timeouts and late outcomes ----

@pytest.mark.parametrize("call_id", [7, "7", None, [1, {"a": 2}], {"k": [1, 2]}])
@pytest.mark.parametrize("fail", [False, True])
def test_timeout_error_then_late_outcome_dropped(loop, conn, metrics, caplog, call_id, fail):
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        send(loop, conn, funcName="slow", args={"delay": 0.3, "fail": fail}, callId=call_id)
        wait(loop, lambda: conn.sent)
        assert conn.messages() == [{"funcName": "slow", "callId": call_id, "error": "RPC timed out after 0.1s"}]
        assert len(conn._timed_out_calls) == 1
        kind = "error" if fail else "reply"
        wait(loop, lambda: logged(caplog, "Discarding late " + kind))
    loop.run_until_complete(asyncio.sleep(0.02))
    assert len(conn.sent) == 1
    assert conn._timed_out_calls == set()
    [(name, elapsed, ok)] = metrics.calls
    assert (name, ok) == ("slow", not fail) and elapsed >= 0.25
    [late] = logged(caplog, "Discarding late")
    assert late.getMessage() == "Discarding late %s from timed-out RPC slow" % kind
    assert late.levelno == logging.WARNING
    [deadline] = logged(caplog, "Sync RPC")
    assert deadline.levelno == logging.ERROR
    assert deadline.getMessage() == (
        "Sync RPC slow exceeded 0.1s; worker thread is still running and cannot be cancelled")
    assert len(logged(caplog, "Function slow failed: late failure")) == int(fail)
    assert not conn._active_tasks


def test_timed_out_list_call_id_only_suppresses_its_own_call(loop, conn):
    send(loop, conn, funcName="slow", args={"delay": 0.3}, callId=[1, 2])
    wait(loop, lambda: conn.sent)
    send(loop, conn, funcName="slow", args={"delay": 0}, callId=[2, 1])
    wait(loop, lambda: len(conn.sent) == 2)
    assert conn.messages()[1] == {"funcName": "slow", "callId": [2, 1], "return": "done"}
    wait(loop, lambda: not conn._timed_out_calls)
    loop.run_until_complete(asyncio.sleep(0.02))
    assert len(conn.sent) == 2


def test_two_timed_out_calls_share_one_pair(loop, conn):
    send(loop, conn, funcName="slow", args={"delay": 0.25})
    send(loop, conn, funcName="slow", args={"delay": 0.35})
    wait(loop, lambda: len(conn.sent) == 3)
    msgs = conn.messages()
    assert [m.get("error") for m in msgs[:2]] == ["RPC timed out after 0.1s"] * 2
    assert msgs[2] == {"funcName": "slow", "callId": None, "return": "done"}  # the second completion
    assert conn._timed_out_calls == set()


def test_timeout_counts_only_when_the_job_is_unfinished(loop, conn):
    conn.registerPythonFunctionForRPC("slow", conn.slow, timeout=-1)
    send(loop, conn, funcName="slow", args={"delay": 0.1}, callId=1)
    wait(loop, lambda: len(conn.sent) == 1)
    assert conn.messages()[0]["error"] == "RPC timed out after -1s"
    wait(loop, lambda: not conn._timed_out_calls)


def test_cancelled_watcher_sends_nothing_and_the_reply_still_comes(loop, conn):
    send(loop, conn, funcName="slow", args={"delay": 0.2}, callId=1)
    [watcher] = conn._active_tasks
    watcher.cancel()
    wait(loop, lambda: conn.sent)
    assert conn.messages() == [{"funcName": "slow", "callId": 1, "return": "done"}]
    assert watcher.cancelled() and not conn._active_tasks


# ---- the watcher itself ----

@pytest.mark.parametrize("outcome", [
    lambda f: f.set_result(1),
    lambda f: f.set_exception(ValueError("job failed")),
    lambda f: f.set_exception(TimeoutError("the job's own")),
])
def test_watcher_is_silent_when_the_job_finishes_in_time(loop, conn, caplog, outcome):
    async def go():
        future = loop.create_future()
        conn._watch_sync_timeout(future, "job", 1, 5)
        assert len(conn._active_tasks) == 1
        await asyncio.sleep(0)
        outcome(future)
        await settle(lambda: not conn._active_tasks)
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        loop.run_until_complete(go())
    assert conn.sent == [] and conn._timed_out_calls == set() and caplog.records == []


@pytest.mark.parametrize("timeout", [0.05, -1])
def test_watcher_reports_an_unfinished_job(loop, conn, timeout):
    async def go():
        future = loop.create_future()
        assert conn._watch_sync_timeout(future, "job", {"id": [1]}, timeout) is None
        await settle(lambda: not conn._active_tasks)
        assert not future.cancelled()  # the job itself is never cancelled
    loop.run_until_complete(go())
    assert conn.messages() == [{"funcName": "job", "callId": {"id": [1]},
                                "error": "RPC timed out after %ss" % timeout}]
    assert len(conn._timed_out_calls) == 1


def test_job_raising_its_own_timeout_error_on_the_process_pool(loop, conn, metrics):
    conn.registerPythonFunctionForRPC("own", raises_own_timeout, cpu_bound=True, timeout=5)
    assert conn.switcher["own"].cpu_target is not None
    send(loop, conn, funcName="own", callId=1)
    wait(loop, lambda: conn.sent and not conn._active_tasks, timeout=5)
    send(loop, conn, funcName="own", callId=1)  # a later call of the same name and id is answered
    wait(loop, lambda: len(conn.sent) == 2 and not conn._active_tasks, timeout=5)
    expected = {"funcName": "own", "callId": 1, "error": "TimeoutError: own deadline"}
    assert conn.messages() == [expected, expected]
    assert conn._timed_out_calls == set()


def test_job_raising_its_own_timeout_error_on_the_thread_pool(loop, conn):
    conn.registerPythonFunctionForRPC("own_timeout", conn.own_timeout, timeout=5)
    send(loop, conn, funcName="own_timeout", callId=1)
    wait(loop, lambda: conn.sent and not conn._active_tasks)
    assert conn.messages() == [{"funcName": "own_timeout", "callId": 1, "error": "own deadline"}]
    assert conn._timed_out_calls == set()


# ---- the loop has closed before the outcome is handed over ----

@pytest.mark.parametrize("name, ok, kind", [("echo", True, "reply"), ("fail", False, "error")])
def test_outcome_after_the_loop_closed_is_dropped_with_one_warning(conn, metrics, caplog, name, ok, kind):
    closed = asyncio.new_event_loop()
    closed.close()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        future = conn.executor.submit(conn.callPythonFunctionWrapper,
                                      {"funcName": name, "args": {}, "callId": 1}, closed)
        assert future.result(timeout=2) is None
    assert [ok_ for _, _, ok_ in metrics.calls] == [ok]
    warnings = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert [r.getMessage() for r in warnings] == ["Event loop is closed; dropping %s from RPC %s" % (kind, name)]
    assert conn.sent == []


# ---- metrics ----

def test_record_metrics_measures_from_the_start_time(conn, metrics):
    conn._record_metrics("f", time.time() - 10, ok=False)
    [(name, elapsed, ok)] = metrics.calls
    assert (name, ok) == ("f", False) and 9.5 < elapsed < 11


def test_hook_on_the_class_is_bound_and_none_on_a_connection_disables_it(loop):
    seen = []
    cls = type("Hooked", (Server,), {"rpc_metrics_hook": lambda self, *a: seen.append((self, a[0], a[2]))})
    a, b = make_conn(cls), make_conn(cls)
    b.rpc_metrics_hook = None
    for c in (a, b):
        c.registerPythonFunctionForRPC("echo", c.echo)
        send(loop, c, funcName="echo", args={"x": 1})
    wait(loop, lambda: a.sent and b.sent)
    assert seen == [(a, "echo", True)]


def test_failing_hook_is_logged_and_the_call_answered(loop, conn, caplog):
    def hook(name, elapsed, ok):
        raise RuntimeError("hook broke")
    conn.rpc_metrics_hook = hook
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        send(loop, conn, funcName="echo", args={"x": 2}, callId=1)
        wait(loop, lambda: conn.sent)
    assert conn.messages() == [{"funcName": "echo", "callId": 1, "return": 2}]
    [record] = logged(caplog, "rpc_metrics_hook raised")
    assert record.levelno == logging.ERROR and record.exc_info[0] is RuntimeError


def test_hook_runs_on_the_pool_thread(loop, conn):
    threads = []
    conn.rpc_metrics_hook = lambda *a: threads.append(threading.current_thread())
    send(loop, conn, funcName="echo")
    wait(loop, lambda: conn.sent)
    assert threads and threads[0] is not threading.main_thread()


# ---- the timed-out set under concurrent completions ----

def test_one_timeout_suppresses_exactly_one_completion(loop, conn):
    conn._timed_out_calls.add(("echo", None))
    barrier = threading.Barrier(8)
    conn.registerPythonFunctionForRPC("echo", lambda: barrier.wait(timeout=2))
    obj = {"funcName": "echo", "args": {}}
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=8)
    try:
        futures = [pool.submit(conn.callPythonFunctionWrapper, dict(obj), loop) for _ in range(8)]
        for f in futures:
            f.result(timeout=2)
    finally:
        pool.shutdown()
    wait(loop, lambda: len(conn.sent) == 7)
    loop.run_until_complete(asyncio.sleep(0.02))
    assert len(conn.sent) == 7 and conn._timed_out_calls == set()
