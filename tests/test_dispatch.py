"""Call dispatch: validation, rate limit, login gate, timeout choice and the execution roads."""
import asyncio
import logging
import threading
import time

import pytest

from harness import (
    LOGGER, SessionDouble, asynctest, items, json_frame, make_conn, msgpack_frame, records, settle,
)


async def call(conn, msg, binary=False):
    frame = msgpack_frame(msg) if binary else json_frame(msg)
    await conn.onMessage(frame, binary)


class FakeClock:
    def __init__(self, monkeypatch, start=1000.0):
        self.now = start
        monkeypatch.setattr(time, "time", lambda: self.now)


# ---- validation ---------------------------------------------------------------------------------

@pytest.mark.parametrize("msg, name, text", [
    ({"args": {}, "callId": 1}, "unknown", "RPC call must include 'funcName'"),
    ({"funcName": 42, "args": {}, "callId": 1}, 42, "'funcName' must be a string"),
    ({"funcName": "f" * 257, "args": {}, "callId": 1}, "f" * 257,
     "'funcName' is too long (max 256 characters)"),
    ({"funcName": "f", "args": [1], "callId": 1}, "f", "'args' must be a dictionary"),
    ({"funcName": "Evaluate", "args": {}, "callId": 1}, "Evaluate", "Function name not allowed: Evaluate"),
])
@asynctest
async def test_invalid_call_is_refused_with_the_name_as_sent(caplog, msg, name, text):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    await call(conn, msg)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", name), ("callId", 1), ("error", "Invalid input: " + text)]]
    assert ("ERROR", "Input validation failed: " + text) in records(caplog)
    assert conn._rate_limit_calls == {}


@pytest.mark.parametrize("msg, text", [
    ([("funcName", "f")], "RPC call must be a dictionary"),
    ("funcName", "RPC call must be a dictionary"),
    ({"funcName": "f", "args": None}, "'args' must be a dictionary"),
    ({"funcName": b"f"}, "'funcName' must be a string"),
    ({"funcName": "a__b"}, "Function name not allowed: a__b"),
    ({"funcName": "IMPORTER"}, "Function name not allowed: IMPORTER"),
    ({"funcName": "doExec"}, "Function name not allowed: doExec"),
    ({"funcName": "reCompile"}, "Function name not allowed: reCompile"),
    ({"funcName": "\u00c4EVAL"}, "Function name not allowed: \u00c4EVAL"),
])
@asynctest
async def test_validate_input_refusals(msg, text):
    conn = make_conn()
    with pytest.raises(ValueError) as info:
        conn._validate_input(msg)
    assert type(info.value) is ValueError
    assert info.value.args == (text,)


@pytest.mark.parametrize("msg", [
    {"funcName": "f" * 256, "args": {}},
    {"funcName": "noArgs"},
    {"funcName": "\u00e9valuer"},  # lower-cases to a name without the pattern
    {"funcName": "under_score"},
])
@asynctest
async def test_validate_input_accepts(msg):
    assert make_conn()._validate_input(msg) is True


@asynctest
async def test_registered_dangerous_names_run_and_warn_every_call(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()

    async def my_eval():
        return "ran"

    async def dunder():
        return "dunder"

    conn.registerPythonFunctionForRPC("my_eval", my_eval)
    conn.registerPythonFunctionForRPC("__dunder__", dunder)
    for cid in (1, 2):
        await call(conn, {"funcName": "my_eval", "args": {}, "callId": cid})
    await call(conn, {"funcName": "__dunder__", "args": {}, "callId": 3})
    assert [m["return"] for m in conn.messages()] == ["ran", "ran", "dunder"]
    assert records(caplog, "WARNING") == [
        ("WARNING", "Potentially dangerous function name detected: my_eval"),
        ("WARNING", "Potentially dangerous function name detected: my_eval"),
        ("WARNING", "Potentially dangerous function name detected: __dunder__"),
    ]


@asynctest
async def test_longest_name_passes_and_unregistered_name_is_answered():
    conn = make_conn()
    await call(conn, {"funcName": "n" * 256, "args": {}, "callId": 9})
    await settle(lambda: conn.sent)
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "n" * 256), ("callId", 9), ("return", "Python function Not Implemented!")]]


# ---- rate limit ---------------------------------------------------------------------------------

@asynctest
async def test_rate_limit_window(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    assert all(conn._check_rate_limit("f") for _ in range(100))
    assert conn._check_rate_limit("f") is False
    assert len(conn._rate_limit_calls["f"]) == 100  # the refused call is not recorded
    assert records(caplog) == [("WARNING", "Rate limit exceeded for function f: 100 calls in 60s")]
    assert conn._check_rate_limit("g") is True  # another name has its own window
    clock.now += 60  # a time exactly one window old still counts
    assert conn._check_rate_limit("f") is False
    clock.now += 0.5
    assert conn._check_rate_limit("f") is True
    assert len(conn._rate_limit_calls["f"]) == 1


@asynctest
async def test_rate_limit_reads_settings_at_each_check(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_max_calls = 2
    conn._rate_limit_window = 2.5
    assert [conn._check_rate_limit("f") for _ in range(3)] == [True, True, False]
    assert records(caplog)[-1] == ("WARNING", "Rate limit exceeded for function f: 2 calls in 2.5s")
    clock.now += 3
    assert conn._check_rate_limit("f") is True
    conn._rate_limit_max_calls = 0
    assert conn._check_rate_limit("f") is False
    assert conn._check_rate_limit("new") is False


@asynctest
async def test_rate_limit_windows_of_unused_names_are_dropped(monkeypatch):
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_max_calls = 3
    old = ["old%d" % i for i in range(1000)]
    for name in old:
        assert conn._check_rate_limit(name)
    clock.now += 100
    for _ in range(3):
        assert conn._check_rate_limit("hot")
    new = ["new%d" % i for i in range(1000)]
    for name in new:
        clock.now += 0.001
        assert conn._check_rate_limit(name)
    assert set(conn._rate_limit_calls) == set(new) | {"hot"}
    # a name at its limit keeps its window and stays refused
    assert conn._check_rate_limit("hot") is False
    assert len(conn._rate_limit_calls["hot"]) == 3


@asynctest
async def test_refusal_by_a_zero_limit_keeps_no_empty_window(monkeypatch):
    FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_max_calls = 0
    assert [conn._check_rate_limit("n%d" % i) for i in range(200)] == [False] * 200
    assert conn._rate_limit_calls == {}


@asynctest
async def test_rate_limit_refusal_message_and_what_counts(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    conn._rate_limit_max_calls = 2

    async def guarded():
        return "never"

    conn.registerPythonFunctionForRPC("guarded", guarded, requires_auth=True)
    for cid in range(3):  # validation failures are not counted
        await call(conn, {"funcName": "guarded", "args": [], "callId": cid})
    for cid in range(3, 6):  # login refusals are
        await call(conn, {"funcName": "guarded", "args": {}, "callId": cid})
    errors = [m["error"] for m in conn.messages()]
    assert errors[3:] == ["Access denied! Login required.", "Access denied! Login required.",
                          "Rate limit exceeded for function guarded. Please try again later."]
    assert items(conn.messages()[-1])[:2] == [("funcName", "guarded"), ("callId", 5)]
    assert records(caplog, "WARNING") == [
        ("WARNING", "Rate limit exceeded for function guarded: 2 calls in 60s")]


# ---- login gate ---------------------------------------------------------------------------------

class BrokenSession:
    def isLoggedIn(self):
        raise RuntimeError("store down")


def raising_session(exc):
    def Haldimer(self):
        raise exc
    return type("Raising", (), {"Haldimer": property(Haldimer)})


@pytest.mark.parametrize("session, allowed", [
    ("absent", False),
    (None, False),
    (SessionDouble(logged_in=False), False),
    (SessionDouble(logged_in=True), True),
])
@asynctest
async def test_login_gate(session, allowed):
    conn = make_conn()
    if session != "absent":
        conn.Haldimer = session

    async def secret():
        return "secret"

    conn.registerPythonFunctionForRPC("secret", secret, requires_auth=True)
    await call(conn, {"funcName": "secret", "args": {}, "callId": 4})
    expected = ("return", "secret") if allowed else ("error", "Access denied! Login required.")
    assert [items(m) for m in conn.messages()] == [[("funcName", "secret"), ("callId", 4), expected]]


def _entry_variants():
    """Ways an application can make the registry entry of "open" demand a login after a first
    call has passed: the answer is read from the entry as an attribute on every call."""
    from corvane.websocket import rpc

    def other_object(conn, monkeypatch):
        entry = conn.switcher["open"]
        conn.switcher["open"] = type("Entry", (), dict(entry._asdict(), requires_auth=True))()

    def subclass(conn, monkeypatch):
        cls = type("Strict", (rpc._FuncEntry,), {"__slots__": (), "requires_auth": property(lambda e: True)})
        conn.switcher["open"] = cls(*conn.switcher["open"])

    def class_changed(conn, monkeypatch):
        monkeypatch.setattr(rpc._FuncEntry, "requires_auth", property(lambda e: True))

    def replaced_entry(conn, monkeypatch):
        conn.switcher["open"] = conn.switcher["open"]._replace(requires_auth=True)

    return [other_object, subclass, class_changed, replaced_entry]


@pytest.mark.parametrize("change", _entry_variants(), ids=lambda f: f.__name__)
@asynctest
async def test_entry_fields_are_read_at_every_call(monkeypatch, change):
    conn = make_conn()

    async def open_():
        return "open"

    conn.registerPythonFunctionForRPC("open", open_)
    await call(conn, {"funcName": "open", "args": {}, "callId": 1})
    change(conn, monkeypatch)
    await call(conn, {"funcName": "open", "args": {}, "callId": 2})
    monkeypatch.undo()
    # the class is back as it was (or the entry was replaced): the next call reads it again
    conn.registerPythonFunctionForRPC("open", open_)
    await call(conn, {"funcName": "open", "args": {}, "callId": 3})
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "open"), ("callId", 1), ("return", "open")],
        [("funcName", "open"), ("callId", 2), ("error", "Access denied! Login required.")],
        [("funcName", "open"), ("callId", 3), ("return", "open")],
    ]


@asynctest
async def test_is_authenticated_reads_the_session_object():
    base = make_conn().__class__
    # an AttributeError while reading the session counts as no session; others propagate
    assert make_conn(type("S", (raising_session(AttributeError("x")), base), {}))._is_authenticated() is False
    with pytest.raises(KeyError):
        make_conn(type("S", (raising_session(KeyError("x")), base), {}))._is_authenticated()
    conn = make_conn()
    conn.Haldimer = SessionDouble(logged_in="yes")
    assert conn._is_authenticated() == "yes"  # returned unconverted


@asynctest
async def test_builtins_and_unregistered_names_never_reach_the_session(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    conn.Haldimer = BrokenSession()
    await call(conn, {"funcName": "getPythonFunctionLibrary", "args": {}, "callId": 1})
    await call(conn, {"funcName": "notThere", "args": {}, "callId": 2})
    await settle(lambda: len(conn.sent) == 2)
    replies = sorted(conn.messages(), key=lambda m: m["callId"])
    assert replies[0]["return"] == {"getPythonFunctionLibrary": ["self"],
                                    "getPythonFunctionLibraryHelp": ["self"]}
    assert replies[1]["return"] == "Python function Not Implemented!"
    assert records(caplog, "ERROR") == []


@asynctest
async def test_session_failure_reaches_the_intake(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    conn.Haldimer = BrokenSession()

    async def secret():
        return "secret"

    conn.registerPythonFunctionForRPC("secret", secret, requires_auth=True)
    await call(conn, {"funcName": "secret", "args": {}, "callId": 4})
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "secret"), ("callId", 4), ("error", "RuntimeError: store down")]]
    assert records(caplog, "ERROR") == [
        ("ERROR", "Unexpected error processing message: RuntimeError: store down")]


# ---- coroutine road -----------------------------------------------------------------------------

def metrics_conn():
    conn = make_conn()
    conn.metrics = []
    conn.rpc_metrics_hook = lambda name, elapsed, ok: conn.metrics.append((name, ok, len(conn.sent)))
    return conn


@asynctest
async def test_coroutine_timeout_sends_error_cancels_and_never_replies(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = metrics_conn()
    cancelled = asyncio.Event()

    async def slow():
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return "late"

    conn.registerPythonFunctionForRPC("slow", slow, timeout=0.05)
    await call(conn, {"funcName": "slow", "args": {}, "callId": 7})
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "slow"), ("callId", 7), ("error", "RPC timed out after 0.05s")]]
    assert ("ERROR", "RPC slow timed out after 0.05s") in records(caplog)
    assert conn.metrics == [("slow", False, 0)]
    await asyncio.wait_for(cancelled.wait(), 1)
    await settle(lambda: not conn._active_tasks)
    assert len(conn.sent) == 1


@pytest.mark.parametrize("entry_timeout, default, sleep, expect", [
    (0, 0.02, 0.1, ("return", "done")),  # an entry's 0 disables even the connection default
    (None, 0.02, 0.5, ("error", "RPC timed out after 0.02s")),  # the default applies
    (None, None, 0.05, ("return", "done")),
    (1, 0.01, 0.05, ("return", "done")),  # the entry's own timeout wins
])
@asynctest
async def test_timeout_choice(entry_timeout, default, sleep, expect):
    conn = make_conn()

    async def nap():
        await asyncio.sleep(sleep)
        return "done"

    conn.registerPythonFunctionForRPC("nap", nap, timeout=entry_timeout)
    conn.rpc_default_timeout = default
    await call(conn, {"funcName": "nap", "args": {}, "callId": 1})
    assert [items(m) for m in conn.messages()] == [[("funcName", "nap"), ("callId", 1), expect]]


@asynctest
async def test_coroutine_success_and_failure_metrics():
    conn = metrics_conn()

    async def fine(x):
        return x * 2

    async def broken():
        raise ValueError("bad thing")

    conn.registerPythonFunctionForRPC("fine", fine)
    conn.registerPythonFunctionForRPC("broken", broken)
    await call(conn, {"funcName": "fine", "args": {"x": 21}, "callId": 1})
    await call(conn, {"funcName": "broken", "args": {}, "callId": 2})
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "fine"), ("callId", 1), ("return", 42)],
        [("funcName", "broken"), ("callId", 2), ("error", "bad thing"), ("traceback", "")],
    ]
    # metrics are recorded before the reply goes out
    assert conn.metrics == [("fine", True, 0), ("broken", False, 1)]
    assert not conn._active_tasks


@asynctest
async def test_roads_by_kind():
    conn = make_conn()
    loop_thread = threading.get_ident()
    release = threading.Event()

    async def coro_cpu():
        return threading.get_ident() == loop_thread

    def blocking():
        release.wait(2)
        return threading.get_ident() == loop_thread

    conn.registerPythonFunctionForRPC("coro_cpu", coro_cpu, cpu_bound=True)
    conn.registerPythonFunctionForRPC("blocking", blocking)
    await call(conn, {"funcName": "coro_cpu", "args": {}, "callId": 1})
    assert conn.messages()[0]["return"] is True  # answered on the loop, inside the frame
    # a plain function is submitted; the dispatcher returns before it has run
    await call(conn, {"funcName": "blocking", "args": {}, "callId": 2})
    assert len(conn.sent) == 1
    release.set()
    await settle(lambda: len(conn.sent) == 2)
    assert items(conn.messages()[1]) == [("funcName", "blocking"), ("callId", 2), ("return", False)]


@asynctest
async def test_pool_call_under_a_timeout_is_watched():
    conn = make_conn()
    release = threading.Event()

    def stuck():
        release.wait(2)
        return "late"

    conn.registerPythonFunctionForRPC("stuck", stuck, timeout=0.05)
    await call(conn, {"funcName": "stuck", "args": {}, "callId": 3})
    assert len(conn._active_tasks) == 1  # the watcher
    await settle(lambda: conn.sent)
    release.set()
    assert [items(m) for m in conn.messages()] == [
        [("funcName", "stuck"), ("callId", 3), ("error", "RPC timed out after 0.05s")]]
    await settle(lambda: not conn._timed_out_calls)
    assert len(conn.sent) == 1
