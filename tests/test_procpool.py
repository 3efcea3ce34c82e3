"""Process-pool execution: the worker entry point, submission and completion on the loop, late
outcomes after a timeout, a job's own TimeoutError, and recovery from a broken pool."""
import asyncio
import concurrent.futures
import logging
import os
import pickle
import time

import pytest

from corvane.websocket import rpc
from harness import LOGGER, json_frame, make_conn, settle


def run(coro):
    return asyncio.run(coro)


def worker_pid():
    return os.getpid()


class CpuServer(rpc.WebSocketRPCServerProtocol):
    def run_model(self, data):
        return {"self": self, "pid": os.getpid(), "sum": sum(data)}

    def with_session(self, session_id, x):
        return [self, session_id, x]

    def fail(self, text):
        raise ValueError(text)

    def maybe_timeout(self, fail):
        if fail:
            raise TimeoutError("job's own")
        return "fine"

    def sleepy(self, seconds, fail=False):
        time.sleep(seconds)
        if fail:
            raise ValueError("late failure")
        return "slept"

    def rows(self):
        return (i for i in range(3))

    def die(self):
        os._exit(3)


@pytest.fixture(scope="module")
def pool():
    p = concurrent.futures.ProcessPoolExecutor(max_workers=2)
    yield p
    p.shutdown(wait=True)


@pytest.fixture
def new_conn(pool):
    """Builds (inside the test's loop) a connection on the module's own pool."""
    cls = type("PooledServer", (CpuServer,), {"process_executor": pool})

    def build():
        c = make_conn(cls)
        c.metrics = []
        c.rpc_metrics_hook = lambda name, elapsed, ok: c.metrics.append((name, ok))
        for name in ("run_model", "with_session", "fail", "maybe_timeout", "rows", "die"):
            c.registerPythonFunctionForRPC(name, getattr(c, name), cpu_bound=True)
        c.registerPythonFunctionForRPC("sleepy", c.sleepy, cpu_bound=True, timeout=0.2)
        c.registerPythonFunctionForRPC("guarded", c.maybe_timeout, cpu_bound=True, timeout=2)
        return c

    return build


async def call(conn, name, args, call_id=None, **extra):
    msg = {"funcName": name, "args": args, **extra}
    if call_id is not None:
        msg["callId"] = call_id
    await conn.onMessage(json_frame(msg), False)


# ---------------------------------------------------------------------------------------------
# The worker entry point
# ---------------------------------------------------------------------------------------------


def test_job_function_pickles_by_reference_and_runs_in_a_worker(pool):
    job = rpc._run_cpu_bound_job
    assert pickle.loads(pickle.dumps(job)) is job
    assert job.__self__ is rpc and job.__module__ == "corvane.websocket.rpc"
    assert pool.submit(job, __name__, "worker_pid", False, (), {}).result(timeout=10) != os.getpid()
    assert pool.submit(job, __name__, "CpuServer.with_session", True, ("sid",), {"x": 1}).result(timeout=10) == [
        None,
        "sid",
        1,
    ]


def test_job_function_failures_are_the_lookup_errors():
    job = rpc._run_cpu_bound_job
    with pytest.raises(ModuleNotFoundError):
        job("no_such_module_for_jobs", "f", False, (), {})
    with pytest.raises(AttributeError):
        job(__name__, "CpuServer.missing", False, (), {})
    with pytest.raises(TypeError):
        job(__name__, "worker_pid")


# ---------------------------------------------------------------------------------------------
# Completion on the loop
# ---------------------------------------------------------------------------------------------


def test_reply_computed_in_another_process(new_conn):
    async def body():
        conn = new_conn()
        await call(conn, "run_model", {"data": [1, 2, 3]}, call_id=7, funcNameAttachment="a")
        await settle(lambda: conn.messages())
        [reply] = conn.messages()
        assert list(reply) == ["funcName", "callId", "return"]
        assert reply["funcName"] == "run_model_a" and reply["callId"] == 7
        assert reply["return"]["self"] is None and reply["return"]["sum"] == 6
        assert reply["return"]["pid"] != os.getpid()
        assert conn.metrics == [("run_model", True)]
        await settle(lambda: not conn._active_tasks)  # the reply task leaves the set

    run(body())


def test_session_id_comes_after_the_missing_object(new_conn):
    async def body():
        conn = new_conn()
        await call(conn, "with_session", {"x": 2}, call_id=1, session_id="S1")
        await call(conn, "with_session", {"x": 3}, call_id=2)
        await settle(lambda: len(conn.messages()) == 2)
        got = sorted((m["callId"], m["return"]) for m in conn.messages())
        assert got == [(1, [None, "S1", 2]), (2, [None, None, 3])]

    run(body())


@pytest.mark.parametrize(
    "name, args, error",
    [
        ("fail", {"text": "bad input"}, "ValueError: bad input"),
        ("rows", {}, "TypeError: cannot pickle 'generator' object"),
        ("run_model", {"wrong": 1}, "TypeError: CpuServer.run_model() got an unexpected keyword argument 'wrong'"),
    ],
    ids=["raises", "unpicklable-result", "bad-keyword"],
)
def test_failures_reach_the_client_as_class_and_text(new_conn, caplog, name, args, error):
    async def body():
        conn = new_conn()
        with caplog.at_level(logging.ERROR, logger=LOGGER):
            await call(conn, name, args, call_id="x")
            await settle(lambda: conn.messages())
        assert conn.messages() == [{"funcName": name, "callId": "x", "error": error}]
        assert "cpu_bound RPC %s failed: %s" % (name, error) in [r.getMessage() for r in caplog.records]
        assert conn.metrics == [(name, False)]

    run(body())


def test_cancelled_job_is_reported_as_cancelled(new_conn):
    async def body():
        conn = new_conn()
        loop = asyncio.get_running_loop()
        fut = conn._run_cpu_bound(loop, conn.switcher["run_model"], {"funcName": "run_model", "args": {"data": []}})
        fut.cancel()
        await settle(lambda: conn.messages())
        assert conn.messages() == [{"funcName": "run_model", "callId": None, "error": "cancelled"}]
        assert conn.metrics == [("run_model", False)]

    run(body())


def test_submission_with_a_bad_target_raises_to_the_caller(new_conn):
    async def body():
        conn = new_conn()
        loop = asyncio.get_running_loop()
        entry = conn.switcher["run_model"]._replace(cpu_target=("m", "q"))
        with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 3, got 2\)"):
            conn._run_cpu_bound(loop, entry, {"funcName": "run_model", "args": {}})
        assert conn.metrics == []

    run(body())


# ---------------------------------------------------------------------------------------------
# Timeouts
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("fail", [False, True], ids=["late-success", "late-failure"])
def test_late_outcome_after_timeout_is_dropped(new_conn, caplog, fail):
    async def body():
        conn = new_conn()
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            await call(conn, "sleepy", {"seconds": 0.5, "fail": fail}, call_id=3)
            await settle(lambda: conn.messages())
            assert conn.messages() == [{"funcName": "sleepy", "callId": 3, "error": "RPC timed out after 0.2s"}]
            late = "Discarding late reply from timed-out cpu_bound RPC sleepy"
            await settle(lambda: late in [r.getMessage() for r in caplog.records])
        assert len(conn.messages()) == 1
        assert conn.metrics == []
        assert not conn._timed_out_calls

    run(body())


def test_jobs_own_timeout_error_is_not_the_deadline(new_conn):
    async def body():
        conn = new_conn()
        await call(conn, "guarded", {"fail": True}, call_id=5)
        await settle(lambda: conn.messages())
        await settle(lambda: not conn._active_tasks)  # the watcher has ended
        assert conn.messages() == [{"funcName": "guarded", "callId": 5, "error": "TimeoutError: job's own"}]
        assert not conn._timed_out_calls
        # a later call with the same name and call id is answered, not dropped as late
        await call(conn, "guarded", {"fail": False}, call_id=5)
        await settle(lambda: len(conn.messages()) == 2)
        assert conn.messages()[1] == {"funcName": "guarded", "callId": 5, "return": "fine"}
        assert conn.metrics == [("guarded", False), ("guarded", True)]

    run(body())


def test_shared_class_pool_runs_jobs_elsewhere():
    async def body():
        c = make_conn(CpuServer)
        c.registerPythonFunctionForRPC("run_model", c.run_model, cpu_bound=True)
        assert c.process_executor is rpc.WebSocketRPCServerProtocol.process_executor
        await call(c, "run_model", {"data": [4]}, call_id=1)
        await settle(lambda: c.messages(), timeout=10)
        assert c.messages()[0]["return"]["pid"] != os.getpid()

    run(body())


# ---------------------------------------------------------------------------------------------
# A pool broken by a dead worker is replaced for later calls
# ---------------------------------------------------------------------------------------------


def broken_pool():
    p = concurrent.futures.ProcessPoolExecutor(max_workers=1)
    with pytest.raises(concurrent.futures.process.BrokenProcessPool):
        p.submit(os._exit, 1).result(timeout=10)
    return p


@pytest.mark.parametrize("holder", ["class", "instance"])
def test_dead_worker_breaks_the_call_and_the_pool_is_replaced(holder):
    async def body():
        pool = concurrent.futures.ProcessPoolExecutor(max_workers=1)
        cls = type("FragileServer", (CpuServer,), {"process_executor": pool} if holder == "class" else {})
        c = make_conn(cls)
        if holder == "instance":
            c.process_executor = pool
        for name in ("die", "run_model"):
            c.registerPythonFunctionForRPC(name, getattr(c, name), cpu_bound=True)
        await call(c, "die", {}, call_id=1)
        await settle(lambda: c.messages(), timeout=10)
        [err] = c.messages()
        assert err["callId"] == 1 and err["error"].startswith("BrokenProcessPool: ")
        fresh = c.process_executor
        assert fresh is not pool and isinstance(fresh, concurrent.futures.ProcessPoolExecutor)
        assert fresh._max_workers == 1  # the broken pool's own settings are kept
        if holder == "instance":
            assert CpuServer.process_executor is rpc.WebSocketRPCServerProtocol.process_executor
        await call(c, "run_model", {"data": [2]}, call_id=2)
        await settle(lambda: len(c.messages()) == 2, timeout=10)
        assert c.messages()[1]["return"]["sum"] == 2
        fresh.shutdown(wait=True)

    run(body())


def test_submission_into_a_broken_pool_is_reported_and_the_next_call_runs(caplog):
    async def body():
        pool = broken_pool()
        cls = type("FragileServer", (CpuServer,), {"process_executor": pool})
        c = make_conn(cls)
        c.registerPythonFunctionForRPC("run_model", c.run_model, cpu_bound=True)
        with caplog.at_level(logging.WARNING, logger=LOGGER):
            await call(c, "run_model", {"data": [1]}, call_id=1)
        [err] = c.messages()
        assert err["callId"] == 1 and "BrokenProcessPool" in err["error"]
        assert cls.process_executor is not pool
        assert any("replaced by a fresh pool" in r.getMessage() for r in caplog.records)
        await call(c, "run_model", {"data": [5]}, call_id=2)
        await settle(lambda: len(c.messages()) == 2, timeout=10)
        assert c.messages()[1]["return"]["sum"] == 5
        cls.process_executor.shutdown(wait=True)

    run(body())


def test_workers_do_not_keep_the_servers_sockets():
    # Workers are forked from the server; a socket they kept would hold client connections open
    # after the server closed them. Pipes (the pool's own channels) stay usable.
    import socket

    assert rpc.WebSocketRPCServerProtocol.process_executor._initializer is rpc._close_inherited_sockets
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen()
    r, w = os.pipe()
    try:
        with concurrent.futures.ProcessPoolExecutor(max_workers=1, initializer=rpc._close_inherited_sockets) as pool:
            with pytest.raises(OSError):
                pool.submit(os.fstat, listener.fileno()).result(timeout=30)
            assert pool.submit(os.fstat, r).result(timeout=30).st_mode == os.fstat(r).st_mode
    finally:
        listener.close()
        os.close(r)
        os.close(w)
