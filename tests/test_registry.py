"""The connection object: its per-connection state, function registration, the built-in RPC
functions, the shared pools and connection close."""
import asyncio
import concurrent.futures
import functools
import inspect
import logging
import typing

import pytest
from autobahn.asyncio.websocket import WebSocketServerProtocol

from corvane.websocket import rpc
from harness import SessionDouble, make_conn

pytestmark = pytest.mark.usefixtures("loop")  # a current event loop for every test

Protocol = rpc.WebSocketRPCServerProtocol
BUILTINS = ["getPythonFunctionLibrary", "getPythonFunctionLibraryHelp"]
LIBRARY_DOC = (
    "\n        Server python functions signatures"
    "\n        :return: Returns a dictionary of server functions registered for client access as keys"
    " and its arguments array as value\n        "
)
LIBRARY_HELP_DOC = (
    "\n        Server python function help"
    "\n        :return: This function returns a dictionary of python functions where key is function"
    " name and value is function __doc__ string.\n        "
)
FALLBACK_TAIL = (
    "); it must be a module-level def or a plain class-level method."
    " Falling back to the shared thread pool."
)


# ---- module-level fixtures that a worker process could find again by name ----

def crunch(data):
    return data * 2


async def crunch_async(data):
    return data


def impostor():
    pass


impostor.__qualname__ = "crunch"  # the name leads to another function


class Recorder:
    """Stands where a decorator object keeps its function in `func`."""

    def __init__(self, func):
        self.func = func


class Holder:
    def plain(self):
        pass

    @staticmethod
    def static():
        pass

    @classmethod
    def klass(cls):
        pass

    wrapped = Recorder(crunch)


class CpuServer(Protocol):
    def heavy(self, data):
        return data


class BaseSpy(WebSocketServerProtocol):
    """Sits between the protocol class and autobahn's in the MRO; records what reaches it."""

    init_args = None
    close_error = None

    def __init__(self, *args, **kwargs):
        self.init_args = (args, kwargs)
        super().__init__()

    def onClose(self, wasClean, code, reason):
        self.closed_with = (wasClean, code, reason)
        if self.close_error is not None:
            raise self.close_error


class SpyServer(Protocol, BaseSpy):
    pass


class FakeTask:
    def __init__(self, done):
        self._done = done
        self.cancels = 0

    def done(self):
        return self._done

    def cancel(self):
        self.cancels += 1
        return not self._done


def entry(conn, name):
    return conn.switcher[name]


# ---- module items and class settings ----

def test_func_entry_is_a_named_tuple_with_three_defaults():
    assert rpc._FuncEntry.__name__ == "_FuncEntry"
    assert rpc._FuncEntry._fields == (
        "func", "is_coro", "wants_session_id", "cpu_bound", "requires_auth", "timeout", "cpu_target")
    e = rpc._FuncEntry(len, False, True, False)
    assert (e.requires_auth, e.timeout, e.cpu_target) == (False, None, None)
    with pytest.raises(AttributeError):
        e.func = print
    assert isinstance(e, tuple)


def test_logger_is_the_module_logger():
    assert rpc.logger is logging.getLogger("corvane.websocket.rpc")


def test_pools_are_shared_class_attributes_made_once():
    thread_pool = Protocol.__dict__["executor"]
    process_pool = Protocol.__dict__["process_executor"]
    assert isinstance(thread_pool, concurrent.futures.ThreadPoolExecutor)
    assert thread_pool._max_workers == 20
    assert isinstance(process_pool, concurrent.futures.ProcessPoolExecutor)
    a, b = make_conn(), make_conn()
    for conn in (a, b):
        assert "executor" not in vars(conn) and "process_executor" not in vars(conn)
        assert conn.executor is thread_pool and conn.process_executor is process_pool


def test_class_settings():
    assert (Protocol._max_pending_binary, Protocol._max_cancelled_streams) == (64, 1024)
    assert Protocol.rpc_metrics_hook is None
    assert Protocol.send_tracebacks_to_client is False


# ---- constructor ----

def test_fresh_connection_state():
    conn = make_conn()
    assert list(conn.switcher) == BUILTINS
    for name in BUILTINS:
        e = entry(conn, name)
        assert e.func == getattr(conn, name) and e.func.__self__ is conn
        assert e[1:] == (False, False, False, False, None, None)
    assert conn.callbacks == {} and list(conn._pending_binary) == []
    assert type(conn._pending_binary).__name__ == "deque"
    for name in ("_active_tasks", "_timed_out_calls", "_cancelled_streams", "_streaming_tasks"):
        assert getattr(conn, name) == set()
    assert (conn.rpc_default_timeout, conn.stream_delay_ms) == (None, 0)
    assert conn._rate_limit_calls == {}
    assert (conn._rate_limit_window, conn._rate_limit_max_calls) == (60, 100)
    # every container is the connection's own
    other = make_conn()
    assert conn.switcher is not other.switcher and conn._active_tasks is not other._active_tasks


def test_constructor_runs_next_class_in_mro_without_arguments():
    conn = make_conn(SpyServer)
    assert conn.init_args == ((), {})
    assert list(conn.switcher) == BUILTINS


def test_second_constructor_run_resets_everything():
    conn = make_conn()
    conn.registerPythonFunctionForRPC("extra", crunch)
    conn.callbacks["cb"] = print
    conn._active_tasks.add("t")
    conn.rpc_default_timeout, conn.stream_delay_ms = 9, 50
    conn._rate_limit_window, conn._rate_limit_max_calls = 1, 2
    Protocol.__init__(conn)
    assert list(conn.switcher) == BUILTINS
    assert conn.callbacks == {} and conn._active_tasks == set()
    assert (conn.rpc_default_timeout, conn.stream_delay_ms) == (None, 0)
    assert (conn._rate_limit_window, conn._rate_limit_max_calls) == (60, 100)


def test_constructor_uses_subclass_overrides():
    calls = []

    class Custom(Protocol):
        def registerPythonFunctionForRPC(self, funcName, func, *args, **kwargs):
            calls.append((funcName, func.__func__, args, kwargs))
            return super().registerPythonFunctionForRPC(funcName, func, *args, **kwargs)

        def getPythonFunctionLibrary(self):
            return "mine"

    conn = make_conn(Custom)
    assert [c[0] for c in calls] == BUILTINS
    assert calls[0][1] is Custom.getPythonFunctionLibrary and calls[0][2:] == ((), {})
    assert conn.switcher["getPythonFunctionLibrary"].func() == "mine"


# ---- registration ----

class SessionMethods(Protocol):
    def with_sid(self, session_id, x):
        pass

    def without_sid(self, x, session_id):
        pass


def two_params(a, session_id):
    pass


def sid_first(session_id, a):
    pass


def single(session_id):
    pass


@pytest.mark.parametrize("pick, expected", [
    (lambda c: c.with_sid, True),
    (lambda c: c.without_sid, False),
    (lambda c: two_params, True),
    (lambda c: sid_first, False),
    (lambda c: single, False),
    (lambda c: functools.partial(two_params, 1), False),  # partial drops `a`: session_id is first
])
def test_wants_session_id(pick, expected):
    conn = make_conn(SessionMethods)
    conn.registerPythonFunctionForRPC("f", pick(conn))
    assert entry(conn, "f").wants_session_id is expected


async def coro_any(x: int) -> int:
    pass


def returns_coroutine() -> typing.Coroutine:
    pass


def annotated_param(x: int) -> typing.Coroutine:
    pass


def returns_other() -> typing.Awaitable:
    pass


@pytest.mark.parametrize("func, expected", [
    (coro_any, True),
    (returns_coroutine, True),
    (annotated_param, False),
    (returns_other, False),
    (crunch, False),
    (lambda: None, False),
])
def test_coroutine_test(func, expected):
    assert rpc.is_coroutine(func) is expected
    conn = make_conn()
    conn.registerPythonFunctionForRPC("f", func)
    assert entry(conn, "f").is_coro is expected


def test_is_coroutine_sees_native_functions():
    kit_testing = pytest.importorskip("corvane._kit_testing")
    assert rpc.is_coroutine(kit_testing.await_one) is True
    assert rpc.is_coroutine(kit_testing.Widget().amethod) is True
    assert rpc.is_coroutine(Protocol.defaultFunc) is False


def marked(seconds):
    def f():
        pass
    f._rpc_timeout = seconds
    return f


@pytest.mark.parametrize("func, timeout, expected", [
    (marked(5), 0, 0),          # an explicit timeout wins, even a false one
    (marked(5), None, 5),
    (crunch, None, None),
    (marked("x"), None, "x"),   # stored unconverted
    (crunch, 2.5, 2.5),
])
def test_timeout(func, timeout, expected):
    conn = make_conn()
    conn.registerPythonFunctionForRPC("f", func, timeout=timeout)
    assert entry(conn, "f").timeout == expected
    assert type(entry(conn, "f").timeout) is type(expected)


def test_arguments_by_keyword_and_stored_unconverted():
    conn = make_conn()
    conn.registerPythonFunctionForRPC(funcName="f", func=crunch, cpu_bound=0, requires_auth="yes", timeout=3)
    e = entry(conn, "f")
    assert e.func is crunch and e.cpu_bound == 0 and e.requires_auth == "yes" and e.timeout == 3


def test_reregistering_replaces_in_place_without_message(caplog):
    conn = make_conn()
    conn.registerPythonFunctionForRPC("a", crunch)
    conn.registerPythonFunctionForRPC("b", crunch)
    with caplog.at_level(logging.DEBUG):
        conn.registerPythonFunctionForRPC("a", two_params, requires_auth=True)
    assert caplog.records == []
    assert list(conn.switcher) == BUILTINS + ["a", "b"]
    assert entry(conn, "a").func is two_params and entry(conn, "a").requires_auth is True
    assert list(conn.getPythonFunctionLibrary()) == BUILTINS + ["a", "b"]
    assert list(conn.getPythonFunctionLibraryHelp()) == BUILTINS + ["a", "b"]


@pytest.mark.parametrize("bad", [object(), 42])
def test_unreadable_signature_raises_and_keeps_registry(bad):
    conn = make_conn()
    conn.registerPythonFunctionForRPC("f", crunch)
    before = dict(conn.switcher)
    with pytest.raises(TypeError):
        conn.registerPythonFunctionForRPC("f", bad)
    with pytest.raises(TypeError):
        conn.registerPythonFunctionForRPC("g", bad)
    assert conn.switcher == before


# ---- cpu_bound preparation ----

def test_cpu_bound_targets():
    conn = make_conn(CpuServer)
    conn.registerPythonFunctionForRPC("crunch", crunch, cpu_bound=True)
    conn.registerPythonFunctionForRPC("heavy", conn.heavy, cpu_bound=True)
    conn.registerPythonFunctionForRPC("async", crunch_async, cpu_bound=True)
    assert entry(conn, "crunch").cpu_target == (__name__, "crunch", False)
    assert entry(conn, "heavy").cpu_target == (__name__, "CpuServer.heavy", True)
    e = entry(conn, "async")
    assert e.cpu_target == (__name__, "crunch_async", False) and e.is_coro is True
    assert all(entry(conn, n).cpu_bound is True for n in ("crunch", "heavy", "async"))


def test_cpu_bound_keeps_the_given_flag_object():
    conn = make_conn()
    conn.registerPythonFunctionForRPC("f", crunch, cpu_bound="yes")
    assert entry(conn, "f").cpu_bound == "yes"


def nested_function():
    def inner(x):
        return x
    return inner


@pytest.mark.parametrize("name, func, reason", [
    ("inner", nested_function(), "has no attribute '<locals>'"),
    ("impostor", impostor, "resolved object is not the registered function"),
    ("partial", functools.partial(crunch, 1), "__qualname__"),
])
def test_cpu_bound_falls_back_to_thread_pool_with_warning(caplog, name, func, reason):
    conn = make_conn()
    with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
        conn.registerPythonFunctionForRPC(name, func, cpu_bound=True)
    e = entry(conn, name)
    assert e.cpu_bound is False and e.cpu_target is None and e.func is func
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.name == "corvane.websocket.rpc"
    text = record.getMessage()
    assert text.startswith("@cpu_bound %s cannot be resolved in a worker process (" % name)
    assert text.endswith(FALLBACK_TAIL) and reason in text


def test_cpu_bound_fallback_lets_interrupts_through():
    def raise_interrupt():
        raise KeyboardInterrupt

    class Odd:
        __call__ = crunch
        __module__ = property(lambda self: raise_interrupt())

    conn = make_conn()
    with pytest.raises(KeyboardInterrupt):
        conn.registerPythonFunctionForRPC("odd", Odd(), cpu_bound=True)
    assert "odd" not in conn.switcher


@pytest.mark.parametrize("qualname, expected", [
    ("crunch", crunch),
    ("Holder.plain", Holder.plain),
    ("Holder.static", Holder.__dict__["static"].__func__),
    ("Holder.klass", Holder.__dict__["klass"].__func__),
    ("Holder.wrapped", crunch),   # a decorator object's `func`
])
def test_resolve_target(qualname, expected):
    assert rpc._resolve_cpu_bound_target(__name__, qualname) is expected


@pytest.mark.parametrize("module_name, qualname, error", [
    (__name__, "Holder.missing", AttributeError),
    (__name__, "nested_function.<locals>.inner", AttributeError),
    ("no_such_module_xyz", "f", ModuleNotFoundError),
])
def test_resolve_target_failures(module_name, qualname, error):
    with pytest.raises(error):
        rpc._resolve_cpu_bound_target(module_name, qualname)


# ---- built-in RPC functions ----

class Documented(Protocol):
    def method(self, session_id, a, *rest, key=1, **extra):
        """
        Does things.
        """

    def bare(self):
        pass


def test_function_library_lists_positional_names_in_order():
    conn = make_conn(Documented)
    assert conn.getPythonFunctionLibrary() == {n: ["self"] for n in BUILTINS}
    conn.registerPythonFunctionForRPC("method", conn.method)
    conn.registerPythonFunctionForRPC("plain", two_params)
    conn.registerPythonFunctionForRPC("varargs", lambda *a, **k: None)
    lib = conn.getPythonFunctionLibrary()
    assert list(lib.items()) == [
        ("getPythonFunctionLibrary", ["self"]),
        ("getPythonFunctionLibraryHelp", ["self"]),
        ("method", ["self", "session_id", "a"]),
        ("plain", ["a", "session_id"]),
        ("varargs", []),
    ]
    assert lib is not conn.getPythonFunctionLibrary()


def test_function_library_help_gives_docstrings_verbatim():
    conn = make_conn(Documented)
    conn.registerPythonFunctionForRPC("method", conn.method)
    conn.registerPythonFunctionForRPC("bare", conn.bare)
    assert conn.getPythonFunctionLibraryHelp() == {
        "getPythonFunctionLibrary": LIBRARY_DOC,
        "getPythonFunctionLibraryHelp": LIBRARY_HELP_DOC,
        "method": "\n        Does things.\n        ",
        "bare": None,
    }


class GrowsRegistry:
    """A callable whose inspection registers another function, as the event-loop thread may do
    while a pool thread builds a library map."""

    def __init__(self, conn):
        self.conn = conn
        self.added = 0

    def __call__(self, x):
        pass

    def _grow(self):
        self.added += 1
        self.conn.switcher["late%d" % self.added] = self.conn.switcher["getPythonFunctionLibrary"]

    @property
    def __signature__(self):
        self._grow()
        return inspect.Signature([inspect.Parameter("x", inspect.Parameter.POSITIONAL_OR_KEYWORD)])

    @property
    def __doc__(self):
        self._grow()
        return "grows"


@pytest.mark.parametrize("library, value", [
    ("getPythonFunctionLibrary", ["x"]),
    ("getPythonFunctionLibraryHelp", "grows"),
])
def test_library_maps_survive_registration_during_the_call(library, value):
    conn = make_conn()
    conn.registerPythonFunctionForRPC("grows", GrowsRegistry(conn))
    before = list(conn.switcher)
    result = getattr(conn, library)()
    assert list(result) == before and result["grows"] == value
    assert len(conn.switcher) == len(before) + 1


def test_function_library_fails_on_unreadable_entry():
    conn = make_conn()
    conn.switcher["broken"] = rpc._FuncEntry(object(), False, False, False)
    with pytest.raises(TypeError):
        conn.getPythonFunctionLibrary()


def test_builtins_introspect_like_python_methods():
    conn = make_conn()
    for name, doc in zip(BUILTINS, (LIBRARY_DOC, LIBRARY_HELP_DOC)):
        bound = getattr(conn, name)
        assert inspect.getfullargspec(bound).args == ["self"]
        assert bound.__doc__ == doc
        assert bound.__qualname__ == "WebSocketRPCServerProtocol." + name
    assert conn.defaultFunc.__code__.co_argcount == 1
    assert conn.defaultFunc() == "Python function Not Implemented!"
    with pytest.raises(TypeError):
        conn.defaultFunc(1)


# ---- connection close ----

def closing_conn(active=(), streaming=(), session=None, close_error=None):
    conn = make_conn(SpyServer)
    conn.close_error = close_error
    conn._active_tasks.update(active)
    conn._streaming_tasks.update(streaming)
    if session is not None:
        conn.Haldimer = session
    return conn


def test_close_cancels_tasks_and_stops_session(caplog):
    active = [FakeTask(done=False), FakeTask(done=True)]
    streaming_running, streaming_done = FakeTask(done=False), FakeTask(done=True)
    session = SessionDouble()
    conn = closing_conn(active, [streaming_running, streaming_done], session)
    with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
        assert conn.onClose(True, 1000, "bye") is None
    assert conn.closed_with == (True, 1000, "bye")
    assert [t.cancels for t in active] == [1, 1]           # finished or not
    assert (streaming_running.cancels, streaming_done.cancels) == (1, 0)
    assert session.stopped == 1
    assert conn._active_tasks == set(active)               # sets keep their tasks
    assert conn._streaming_tasks == {streaming_running, streaming_done}
    assert list(conn.switcher) == BUILTINS
    assert [r for r in caplog.records if r.levelno >= logging.WARNING] == []


def test_close_cancels_real_tasks(loop):
    async def scenario():
        conn = closing_conn()
        task = asyncio.ensure_future(asyncio.sleep(10))
        stream = asyncio.ensure_future(asyncio.sleep(10))
        conn._active_tasks.add(task)
        conn._streaming_tasks.add(stream)
        conn.onClose(False, 1006, None)
        await asyncio.gather(task, stream, return_exceptions=True)
        return task.cancelled(), stream.cancelled()

    assert loop.run_until_complete(scenario()) == (True, True)


@pytest.mark.parametrize("prepare", [
    lambda conn: None,
    lambda conn: setattr(conn, "Haldimer", None),
    lambda conn: [delattr(conn, n) for n in ("_active_tasks", "_streaming_tasks")],
])
def test_close_without_session_or_task_sets(caplog, prepare):
    conn = closing_conn()
    prepare(conn)
    with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
        conn.onClose(True, 1000, "")
    assert caplog.records == []


def test_close_logs_and_swallows_failing_session_stop(caplog):
    task = FakeTask(done=False)
    session = SessionDouble(stop_error=RuntimeError("store down"))
    conn = closing_conn([task], session=session)
    with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
        assert conn.onClose(True, 1000, "") is None
    [record] = caplog.records
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "Error closing session state on disconnect"
    assert isinstance(record.exc_info[1], RuntimeError)
    assert "store down" in caplog.text and "Traceback" in caplog.text
    assert task.cancels == 1


def test_close_lets_cancellation_from_session_stop_through():
    conn = closing_conn(session=SessionDouble(stop_error=asyncio.CancelledError()))
    with pytest.raises(asyncio.CancelledError):
        conn.onClose(True, 1000, "")


def test_close_cleans_up_before_raising_base_failure(caplog):
    task, stream = FakeTask(done=True), FakeTask(done=False)
    session = SessionDouble()
    conn = closing_conn([task], [stream], session, close_error=ValueError("base failed"))
    with pytest.raises(ValueError, match="base failed"):
        conn.onClose(False, 1002, "proto")
    assert (task.cancels, stream.cancels, session.stopped) == (1, 1, 1)
