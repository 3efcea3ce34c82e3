"""Haldimer, the session object of one connection: backend choice, tokens, session start and
resume, the session-row writes, the login test, variables, current user, profile and
permissions. Over a recording double of a backend (to see every backend call) and over the
real in-memory backend."""
import datetime
import gc
import logging
import subprocess
import sys
import types

import pytest

import corvane.session.Haldimer as haldimer_module
from corvane.session.Haldimer import Haldimer
from corvane.session.storage.memory import InMemorySessionStorage

TOKEN = "a" * 64
EXPIRY = "2030-01-01 10:00:00"
PEER = "tcp:127.0.0.1:5555"
NO_RAW = "createSessionDbConnection() is only available when using MySQLSessionStorage."
PROFILE_FIELDS = ("first", "middle", "last", "email", "street", "city", "country", "zip_code", "line2",
                  "sm_img", "lg_img")


def type_error(name, got):
    return f"Argument '{name}' has incorrect type (expected str, got {got})"


class Recording:
    """A backend double: records every call as (operation, args, kwargs) and answers from
    `answers` (a value, or a callable given the arguments), or from the wrapped in-memory
    backend when no answer is set."""

    def __init__(self, **answers):
        self.calls = []
        self.answers = dict(answers)
        self.inner = InMemorySessionStorage()

    def __getattr__(self, name):
        def op(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name in self.answers:
                answer = self.answers[name]
                return answer(*args, **kwargs) if callable(answer) else answer
            return getattr(self.inner, name)(*args, **kwargs)
        return op

    def ops(self):
        return [c[0] for c in self.calls]


class Text(str):
    pass


@pytest.fixture(autouse=True)
def finalise_here():
    """Finalise the session objects of a test within it (those a caught exception's traceback
    keeps in a reference cycle included), so that no later test sees their finaliser's debug
    lines or backend writes."""
    yield
    gc.collect()


@pytest.fixture
def rec():
    return Recording()


@pytest.fixture
def started(rec):
    """A session object over the recording backend, with a started session; calls forgotten."""
    h = Haldimer(storage_backend=rec)
    h.start(TOKEN, EXPIRY, PEER)
    rec.calls.clear()
    return h


@pytest.fixture
def debug_log(caplog):
    caplog.set_level(logging.DEBUG, logger="corvane.session.Haldimer")
    return lambda: [r.getMessage() for r in caplog.records if r.name == "corvane.session.Haldimer"]


# ---------------------------------------------------------------------------------------------
# construction and backend choice
# ---------------------------------------------------------------------------------------------

@pytest.fixture
def fake_mysql(monkeypatch):
    """corvane.session.storage.mysql replaced by a module whose backend records its arguments."""
    built = []

    class MySQLSessionStorage:
        def __init__(self, db_config, use_schema_name="quintora"):
            built.append((db_config, use_schema_name))

    module = types.ModuleType("corvane.session.storage.mysql")
    module.MySQLSessionStorage = MySQLSessionStorage
    monkeypatch.setitem(sys.modules, "corvane.session.storage.mysql", module)
    yield types.SimpleNamespace(cls=MySQLSessionStorage, built=built, module=module)
    built.clear()       # the configs reach the session objects through the errors they hold


def test_default_is_a_new_in_memory_backend(debug_log):
    a, b = Haldimer(), Haldimer()
    assert type(a._backend) is InMemorySessionStorage and a._backend is not b._backend
    assert (a.use_schema_name, a.db_config, a.SessionId, a.DbSessionId) == ("quintora", None, None, None)
    assert not hasattr(a, "Connector")
    assert a._get_connection() is None
    with pytest.raises(RuntimeError) as info:
        a.createSessionDbConnection()
    assert str(info.value) == NO_RAW
    assert isinstance(info.value.__cause__, (ImportError, AttributeError))
    assert "Haldimer __init__ called" in debug_log()


def test_passed_backend_is_used_as_given(fake_mysql):
    backend = Recording()
    h = Haldimer({"host": "db"}, "we ird;name", backend)
    assert h._backend is backend
    assert (h.use_schema_name, h.db_config) == ("we ird;name", None)
    assert not hasattr(h, "Connector") and fake_mysql.built == []
    with pytest.raises(RuntimeError, match="only available") as info:
        h.createSessionDbConnection()
    assert isinstance(info.value.__cause__, (ImportError, AttributeError))
    assert backend.calls == []


@pytest.mark.parametrize("given, cleaned", [
    ("quintora", "quintora"),
    ("my schema!", "myschema"),
    ("a-b_C9", "a-b_C9"),
    ("`x`; DROP TABLE y", "xDROPTABLEy"),
    ("", "quintora"),
    ("§§ ;", "quintora"),
    ("Ünïcode", "ncode"),
])
def test_db_config_builds_mysql_storage_with_the_sanitised_name(fake_mysql, given, cleaned):
    config = {"host": "db.test"}
    h = Haldimer(config, given)
    assert isinstance(h._backend, fake_mysql.cls)
    assert fake_mysql.built == [(config, cleaned)]
    assert h.use_schema_name == cleaned and h.db_config is config and h.Connector == "mysqlconnector"
    assert haldimer_module._sanitize_schema_name(given) == cleaned


def test_an_empty_db_config_still_chooses_mysql(fake_mysql):
    h = Haldimer(db_config={})
    assert isinstance(h._backend, fake_mysql.cls) and fake_mysql.built == [({}, "quintora")]


@pytest.mark.parametrize("value, got", [(None, "NoneType"), (5, "int"), (Text("x"), "Text"), (b"x", "bytes")])
def test_schema_name_must_be_text(fake_mysql, debug_log, value, got):
    with pytest.raises(TypeError) as info:
        Haldimer({"host": "h"}, value)
    assert str(info.value) == type_error("use_schema_name", got)
    assert fake_mysql.built == [] and "Haldimer __init__ called" not in debug_log()
    with pytest.raises(TypeError):
        haldimer_module._sanitize_schema_name(value)


def test_backend_construction_failures_propagate(fake_mysql, monkeypatch):
    def refuse(self, db_config, use_schema_name="quintora"):
        raise TypeError("db_config must be a dict")
    monkeypatch.setattr(fake_mysql.cls, "__init__", refuse)
    with pytest.raises(TypeError, match="db_config must be a dict"):
        Haldimer(["not", "a", "map"])
    monkeypatch.setitem(sys.modules, "corvane.session.storage.mysql", None)
    with pytest.raises(ImportError):
        Haldimer({"host": "h"})



@pytest.mark.parametrize("module, name, db_config", [
    ("corvane.session.storage.mysql", "MySQLSessionStorage", {"host": "h"}),
    ("corvane.session.storage.memory", "InMemorySessionStorage", None),
])
def test_a_storage_module_without_its_class_is_an_import_error(monkeypatch, module, name, db_config):
    monkeypatch.setitem(sys.modules, module, types.ModuleType(module))
    with pytest.raises(ImportError, match=f"^cannot import name '{name}' from '{module}'$"):
        Haldimer(db_config)

def test_a_global_the_module_lacks_is_a_name_error(monkeypatch):
    # read as Python code reads a module global: the module's dict, then the builtins
    monkeypatch.delattr(haldimer_module, "_sanitize_schema_name")
    with pytest.raises(NameError, match="^name '_sanitize_schema_name' is not defined$"):
        Haldimer()
    monkeypatch.setattr("builtins._sanitize_schema_name", lambda name: "from_builtins", raising=False)
    assert Haldimer().use_schema_name == "from_builtins"


def test_a_failed_construction_leaves_nothing_to_finalise(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    with pytest.raises(TypeError):
        Haldimer(use_schema_name=None)
    gc.collect()
    assert seen == []


def test_storage_modules_and_pondrel_load_only_when_needed():
    code = ("import sys\nfrom corvane.session.Haldimer import Haldimer\nh = Haldimer()\n"
            "h.start('t' * 64, '2030-01-01 10:00:00', 'tcp:h:1')\nh.isLoggedIn()\n"
            "print(' '.join(sorted(m for m in sys.modules if m.startswith(('corvane.session.storage.', 'pondrel')))))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, check=True)
    assert out.stdout.split() == ["corvane.session.storage.base", "corvane.session.storage.memory"]


@pytest.fixture
def fake_pondrel(monkeypatch, fake_mysql):
    created = []

    class Connection:
        @classmethod
        def create(cls, connector, db_config):
            created.append((connector, db_config))
            if db_config.get("fail"):
                raise db_config["fail"]
            return ("raw", len(created))

    module = types.ModuleType("pondrel.Connection")
    module.Connection = Connection
    monkeypatch.setitem(sys.modules, "pondrel.Connection", module)
    yield types.SimpleNamespace(created=created, module=module)
    created.clear()     # likewise


def test_raw_connection_from_db_config(fake_pondrel):
    config = {"host": "db.test"}
    h = Haldimer(config)
    assert h.createSessionDbConnection() == ("raw", 1)
    assert h._get_connection() == ("raw", 2)
    assert fake_pondrel.created == [("mysqlconnector", config)] * 2


@pytest.mark.parametrize("fault, expected, cause", [
    ("pondrel missing", RuntimeError, ImportError),
    ("no Connection", RuntimeError, ImportError),
    ("create AttributeError", RuntimeError, AttributeError),
    ("create other error", ConnectionError, None),
])
def test_raw_connection_failures(fake_pondrel, monkeypatch, fault, expected, cause):
    config = {"host": "db.test"}
    if fault == "pondrel missing":
        monkeypatch.setitem(sys.modules, "pondrel.Connection", None)
    elif fault == "no Connection":
        monkeypatch.delattr(fake_pondrel.module, "Connection")
    else:
        config["fail"] = AttributeError("x") if "Attribute" in fault else ConnectionError("db down")
    h = Haldimer(config)
    with pytest.raises(expected) as info:
        h.createSessionDbConnection()
    if cause:
        assert str(info.value) == NO_RAW and isinstance(info.value.__cause__, cause)
    else:
        assert info.value is config["fail"]


# ---------------------------------------------------------------------------------------------
# tokens
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("token, asks", [("", False), ("a" * 63, False), ("a" * 65, False),
                                         ("z" * 64, True), ("é" * 64, True)])
def test_validate_new_session_id_length_gate(rec, token, asks):
    h = Haldimer(storage_backend=rec)
    assert h.validateNewSessionId(token) is False
    assert rec.calls == ([("consume_session_id", (token,), {})] if asks else [])


def test_validate_consumes_an_issued_token_once(rec):
    h = Haldimer(storage_backend=rec)
    token = h.generateSessionId()
    assert len(token) == 64
    assert [h.validateNewSessionId(token), h.validateNewSessionId(token)] == [True, False]
    with pytest.raises(TypeError, match=r"Argument 'new_sessionid' has incorrect type \(expected str, got NoneType\)"):
        h.validateNewSessionId(None)


def test_validate_passes_the_backend_answer_unchanged():
    h = Haldimer(storage_backend=Recording(consume_session_id=0))
    assert h.validateNewSessionId(TOKEN) == 0 and type(h.validateNewSessionId(TOKEN)) is int


@pytest.mark.parametrize("answer, error", [(None, None), ("tok", None), (5, "Expected str, got int"),
                                           (Text("t"), "Expected str, got Text")])
def test_generate_session_id_result_type(answer, error):
    h = Haldimer(storage_backend=Recording(generate_session_id=answer))
    if error:
        with pytest.raises(TypeError) as info:
            h.generateSessionId()
        assert str(info.value) == error
    else:
        assert h.generateSessionId() == answer


# ---------------------------------------------------------------------------------------------
# session start
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, expected", [
    ("2030-01-01 10:00:00", datetime.datetime(2030, 1, 1, 10, 0, 0)),
    ("2030-1-1 9:5:7", datetime.datetime(2030, 1, 1, 9, 5, 7)),
    ("2030-01-01    10:00:00", datetime.datetime(2030, 1, 1, 10, 0, 0)),
    ("2030-01-01T10:00:00", None),
    ("2030-01-01 10:00:00.5", None),
    ("2030-01-01 10:00:00 x", None),
    ("2030-02-30 10:00:00", None),
    ("", None),
])
def test_start_parses_the_expiry(rec, text, expected):
    h = Haldimer(storage_backend=rec)
    h.start(TOKEN, text, PEER)
    (op, args, kwargs), = rec.calls
    assert op == "start_session" and kwargs == {}
    assert args[1] == expected and type(args[1]) is type(expected)


@pytest.mark.parametrize("peer, host, host_type, port", [
    ("tcp:127.0.0.1:5555", "127.0.0.1", "tcp", "5555"),
    ("tcp:h:1:x:y", "h", "tcp", "1"),
    ("unix:/tmp/sock", "/tmp/sock", "unix", None),
    ("localhost", "localhost", None, None),
    ("", "", None, None),
    # IPv6 peers split at every colon like any other text
    ("tcp6:::1:8080", "", "tcp6", ""),
    ("tcp6:[::1]:8080", "[", "tcp6", ""),
    ("tcp6:fe80::1:443", "fe80", "tcp6", ""),
])
def test_start_splits_the_peer(rec, peer, host, host_type, port):
    h = Haldimer(storage_backend=rec)
    h.start(TOKEN, EXPIRY, peer)
    assert rec.calls == [("start_session", (TOKEN, datetime.datetime(2030, 1, 1, 10), host, host_type, port), {})]
    assert h.SessionId == TOKEN and h.DbSessionId == rec.inner.get_session(TOKEN)["id"].__str__()


@pytest.mark.parametrize("args, name, got", [
    ((None, EXPIRY, PEER), "sessionid", "NoneType"),
    ((TOKEN, None, PEER), "expiry", "NoneType"),
    ((TOKEN, EXPIRY, None), "peer", "NoneType"),
    ((Text(TOKEN), EXPIRY, PEER), "sessionid", "Text"),
    ((TOKEN, datetime.datetime(2030, 1, 1), PEER), "expiry", "datetime.datetime"),
    ((TOKEN, EXPIRY, 5555), "peer", "int"),
])
def test_start_refuses_non_text(started, rec, args, name, got):
    with pytest.raises(TypeError) as info:
        started.start(*args)
    assert str(info.value) == type_error(name, got)
    assert rec.calls == [] and started.SessionId == TOKEN


def test_start_again_resumes_and_another_token_switches(rec, debug_log):
    h = Haldimer(storage_backend=rec)
    h.start(TOKEN, EXPIRY, PEER)
    first = h.getDbSessionId()
    h.login(None)
    h.start(TOKEN, "2031-01-01 00:00:00", "tcp:10.0.0.1:1")
    assert h.getDbSessionId() == first and h.isLoggedIn()
    other = "b" * 64
    h.start(other, EXPIRY, PEER)
    assert (h.getSessionId(), h.isLoggedIn()) == (other, False) and h.getDbSessionId() != first
    assert f"Session started/resumed. DbSessionId: {first}" in debug_log()


def test_start_with_a_failing_backend_keeps_the_previous_db_session_id(debug_log):
    def fail(*args):
        raise ConnectionError("storage down")
    backend = Recording()
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    previous = h.DbSessionId
    backend.answers["start_session"] = fail
    with pytest.raises(ConnectionError):
        h.start("b" * 64, EXPIRY, PEER)
    assert (h.SessionId, h.DbSessionId) == ("b" * 64, previous)
    assert sum(m.startswith("Session started") for m in debug_log()) == 1
    # a first start that fails leaves no db session id: variables are dropped
    fresh = Haldimer(storage_backend=Recording(start_session=fail))
    with pytest.raises(ConnectionError):
        fresh.start(TOKEN, EXPIRY, PEER)
    fresh._backend.calls.clear()
    assert fresh.set(None, "k", 1) is None and fresh.get("k") is None
    assert fresh._backend.calls == []


def test_an_empty_token_is_a_started_session(rec):
    h = Haldimer(storage_backend=rec)
    h.start("", EXPIRY, PEER)
    rec.calls.clear()
    h.login(None)
    assert rec.calls == [("mark_logged_in", ("",), {})]


@pytest.mark.parametrize("answer, error", [(7, "Expected str, got int"), (None, None), ("3", None),
                                           (Text("3"), "Expected str, got Text")])
def test_id_accessors_result_type(answer, error):
    h = Haldimer(storage_backend=Recording(start_session=answer))
    h.start(TOKEN, EXPIRY, PEER)
    h.SessionId = answer
    for accessor in (h.getDbSessionId, h.getSessionId):
        if error:
            with pytest.raises(TypeError) as info:
                accessor()
            assert str(info.value) == error
        else:
            assert accessor() == answer
    h.SessionId = None


# ---------------------------------------------------------------------------------------------
# session-row writes
# ---------------------------------------------------------------------------------------------

ROW_METHODS = [
    ("updateExpiry", (None, datetime.datetime(2031, 5, 5)), ("update_expiry", (TOKEN, datetime.datetime(2031, 5, 5)))),
    ("updateUsername", (None, "alice"), ("update_username", (TOKEN, "alice"))),
    ("updateIPaddress", (None, "tcp", "h", "1"), ("update_ip_address", (TOKEN, "tcp", "h", "1"))),
    ("openConnection", (None,), ("mark_opened", (TOKEN,))),
    ("login", (None,), ("mark_logged_in", (TOKEN,))),
    ("loggedOff", (), ("mark_logged_out", (TOKEN,))),
    ("stop", (), ("mark_closed", (TOKEN,))),
]


@pytest.mark.parametrize("method, args, expected", ROW_METHODS, ids=[m[0] for m in ROW_METHODS])
def test_row_methods_make_one_backend_write(started, rec, method, args, expected):
    assert getattr(started, method)(*args) is None
    assert rec.calls == [(expected[0], expected[1], {})]


@pytest.mark.parametrize("method, args, expected", ROW_METHODS, ids=[m[0] for m in ROW_METHODS])
def test_without_a_session_nothing_reaches_the_backend(rec, debug_log, method, args, expected):
    h = Haldimer(storage_backend=rec)
    assert getattr(h, method)(*args) is None
    assert (h.isLoggedIn(), h.getSessionId(), h.getDbSessionId(), h.getCurrentUser()) == (False, None, None, None)
    assert rec.calls == []
    assert debug_log()[1:] == (["Haldimer: stop"] if method == "stop" else [])


@pytest.mark.parametrize("method, message", [("login", "login: %s"), ("loggedOff", "logging off: %s"),
                                             ("stop", "Haldimer: stop")])
def test_row_method_debug_lines(started, caplog, method, message):
    caplog.set_level(logging.DEBUG, logger="corvane.session.Haldimer")
    getattr(started, method)(*((None,) if method == "login" else ()))
    (r,) = [r for r in caplog.records if r.name == "corvane.session.Haldimer"]
    assert r.msg == message and r.getMessage() == message.replace("%s", TOKEN)


class LaterDateTime(datetime.datetime):
    pass


@pytest.mark.parametrize("value, stored", [
    (datetime.datetime(2031, 1, 1), datetime.datetime(2031, 1, 1)),
    (LaterDateTime(2031, 1, 1), LaterDateTime(2031, 1, 1)),
    ("2031-01-01 00:00:00", None),
    (datetime.date(2031, 1, 1), None),
    (None, None),
    (1893456000, None),
])
def test_update_expiry_passes_only_datetimes(started, rec, value, stored):
    started.updateExpiry(None, value)
    assert rec.calls == [("update_expiry", (TOKEN, stored), {})]


def test_update_username_refuses_non_text_even_without_session(rec):
    h = Haldimer(storage_backend=rec)
    with pytest.raises(TypeError, match=r"Argument 'username' .*got int\)"):
        h.updateUsername(None, 5)
    h.start(TOKEN, EXPIRY, PEER)
    rec.calls.clear()
    with pytest.raises(TypeError, match=r"Argument 'username' .*got NoneType\)"):
        h.updateUsername(None, None)
    assert rec.calls == []


def test_stop_and_finaliser_close_the_row_twice(rec, debug_log):
    h = Haldimer(storage_backend=rec)
    h.start(TOKEN, EXPIRY, PEER)
    h.stop()
    assert (h.SessionId, h.DbSessionId) != (None, None)
    del h
    gc.collect()
    assert rec.ops().count("mark_closed") == 2
    assert debug_log()[-2:] == ["Haldimer: del", "Haldimer: stop"]


def test_finaliser_failure_is_unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)

    def fail(token):
        raise ConnectionError("gone")
    h = Haldimer(storage_backend=Recording(mark_closed=fail))
    h.start(TOKEN, EXPIRY, PEER)
    del h
    gc.collect()
    assert len(seen) == 1 and isinstance(seen[0].exc_value, ConnectionError)


LIVE_AT_EXIT = r"""
import asyncio, sys
from corvane.session.Haldimer import Haldimer
from corvane.session.Mardonel import Mardonel
from corvane.websocket.corvane import corvane_class
from corvane.websocket.rpc import WebSocketRPCServerProtocol

@corvane_class
class App(Mardonel, WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__(db_config=DB_CONFIG) if DB_CONFIG else super().__init__()

class Failing:
    def start_session(self, *args):
        return "1"
    def mark_closed(self, token):
        raise ConnectionError("backend gone")

async def main():
    conn = App()
    conn.peer = "tcp:127.0.0.1:5"
    conn.startSessionIfNotStarted("t" * 64)
    return conn

DB_CONFIG = eval(sys.argv[1])
kept = [asyncio.run(main())]                 # a connection still alive at exit
bare = Haldimer()                            # and a session object of its own
bare.start("u" * 64, "2030-01-01 10:00:00", "tcp:h:1")
if sys.argv[2] == "fail-before-exit":
    broken = Haldimer(storage_backend=Failing())
    broken.start("v" * 64, "2030-01-01 10:00:00", "tcp:h:1")
    del broken                                # a real failure: reported as unraisable
print("done", flush=True)
"""


@pytest.mark.parametrize("storage", ["memory", "mysql"])
@pytest.mark.parametrize("mode", ["quiet", "fail-before-exit"])
def test_live_session_objects_at_interpreter_exit(request, storage, mode):
    """At exit the finaliser of a session object still alive stays quiet (no import while the
    interpreter tears its modules down); a real failure before exit is still reported."""
    db_config = request.getfixturevalue("db_config") if storage == "mysql" else None
    done = subprocess.run([sys.executable, "-c", LIVE_AT_EXIT, repr(db_config), mode], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
    if mode == "quiet":
        assert done.stderr == ""
    else:
        lines = done.stderr.splitlines()
        assert lines[0].startswith("Exception ignored in: <function Haldimer.__del__")
        assert lines[-1] == "ConnectionError: backend gone"
        assert "meta_path" not in done.stderr


def test_stop_raises_what_the_backend_raises(started, rec):
    rec.answers["mark_closed"] = lambda token: 1 / 0
    with pytest.raises(ZeroDivisionError):
        started.stop()
    rec.answers.pop("mark_closed")


# ---------------------------------------------------------------------------------------------
# login test
# ---------------------------------------------------------------------------------------------

NOW = datetime.datetime(2030, 6, 1, 12, 0, 0)


class FixedDateTime(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return cls(2030, 6, 1, 12, 0, 0)


def at(*args):
    return FixedDateTime(*args)


@pytest.mark.parametrize("record, expected", [
    ({"is_loggedIn": 1, "expiry_time": None}, True),
    ({"is_loggedIn": 1}, True),
    ({"is_loggedIn": 1, "expiry_time": at(2030, 6, 1, 12, 0, 1)}, True),
    ({"is_loggedIn": 1, "expiry_time": at(2030, 6, 1, 11, 59, 59)}, False),
    ({"is_loggedIn": 1, "expiry_time": at(2030, 6, 1, 12, 0, 0)}, False),
    ({"is_loggedIn": 0, "expiry_time": at(2031, 1, 1)}, False),
    ({"is_loggedIn": 1.0, "expiry_time": None}, True),
    ({"is_loggedIn": True, "expiry_time": None}, True),
    ({"is_loggedIn": "1", "expiry_time": None}, False),
    ({"is_loggedIn": 2, "expiry_time": None}, False),
    ({"expiry_time": at(2031, 1, 1)}, False),
    ({"is_loggedIn": 1, "is_closed": 1, "expiry_time": at(2031, 1, 1)}, True),
    ({"is_loggedIn": 1, "expiry_time": "2000-01-01 00:00:00"}, True),
    ({"is_loggedIn": 1, "expiry_time": datetime.date(2000, 1, 1)}, True),
    (None, False),
])
def test_is_logged_in(monkeypatch, record, expected):
    monkeypatch.setattr(haldimer_module, "datetime", types.SimpleNamespace(datetime=FixedDateTime))
    h = Haldimer(storage_backend=Recording(get_session=record))
    h.start(TOKEN, EXPIRY, PEER)
    h._backend.calls.clear()
    assert h.isLoggedIn() is expected
    assert h._backend.calls == [("get_session", (TOKEN,), {})]


def test_lifecycle_over_the_in_memory_backend():
    h = Haldimer()
    store = h._backend
    token = h.generateSessionId()
    assert h.validateNewSessionId(token)
    future = (datetime.datetime.now() + datetime.timedelta(hours=1)).strftime("%Y-%m-%d %H:%M:%S")
    h.start(token, future, "tcp:192.0.2.7:40000")
    row = store.get_session(token)
    assert (row["host_type"], row["host"], row["port"], row["is_loggedIn"], row["is_closed"]) == \
        ("tcp", "192.0.2.7", "40000", 0, 0)
    assert h.getDbSessionId() == str(row["id"]) and not h.isLoggedIn()

    h.updateUsername(None, "alice")
    h.login(None)
    assert h.isLoggedIn() and h.getCurrentUser() == "alice"
    h.updateExpiry(None, datetime.datetime.now() - datetime.timedelta(seconds=1))
    assert not h.isLoggedIn()
    h.updateExpiry(None, None)            # no expiry: never expires
    assert h.isLoggedIn()
    h.updateIPaddress(None, "tcp6", "::1", "1")
    assert (store.get_session(token)["host_type"], store.get_session(token)["host"]) == ("tcp6", "::1")

    h.stop()
    assert store.get_session(token)["is_closed"] == 1 and h.isLoggedIn()
    h.openConnection(None)
    assert store.get_session(token)["is_closed"] == 0
    h.stop()
    h.start(token, "not a date", "tcp:192.0.2.7:40001")    # resume: reopened, login kept, no expiry
    row = store.get_session(token)
    assert (row["is_closed"], row["is_loggedIn"], row["expiry_time"], row["port"]) == (0, 1, None, "40001")
    h.loggedOff()
    assert not h.isLoggedIn() and h.getCurrentUser() == "alice"


# ---------------------------------------------------------------------------------------------
# variables
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("value", ["text", 42, 1.5, None, [1, "two"], {"nested": {"k": [True, None]}}])
def test_variables_round_trip_in_memory(value):
    h = Haldimer()
    h.start(TOKEN, EXPIRY, PEER)
    assert h.get("k") is None
    h.set(None, "k", value)
    assert h.get("k") == value
    # another session of the same backend has its own variables
    other = Haldimer(storage_backend=h._backend)
    other.start("b" * 64, EXPIRY, PEER)
    assert other.get("k") is None


def test_variables_use_the_db_session_id(started, rec):
    started.set(None, "k", {"v": 1})
    started.get("k")
    db = started.DbSessionId
    assert rec.calls == [("set_variable", (db, "k", {"v": 1}), {}), ("get_variable", (db, "k"), {})]


def test_variables_before_start_are_dropped(rec):
    h = Haldimer(storage_backend=rec)
    assert h.set(None, "k", 1) is None and h.get("k") is None
    assert rec.calls == []


@pytest.mark.parametrize("key, got", [(None, "NoneType"), (1, "int"), (Text("k"), "Text")])
def test_variable_keys_must_be_text(started, rec, key, got):
    for call in (lambda: started.set(None, key, 1), lambda: started.get(key)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == type_error("key", got)
    assert rec.calls == []


# ---------------------------------------------------------------------------------------------
# current user and profile
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("record, expected", [
    ({"user_name": "alice"}, "alice"),
    ({"user_name": None}, None),
    ({"is_loggedIn": 1}, None),
    ({}, None),
    (None, None),
])
def test_get_current_user(record, expected):
    h = Haldimer(storage_backend=Recording(get_session=record))
    h.start(TOKEN, EXPIRY, PEER)
    assert h.getCurrentUser() == expected


def test_get_current_user_result_type():
    h = Haldimer(storage_backend=Recording(get_session={"user_name": 7}))
    h.start(TOKEN, EXPIRY, PEER)
    with pytest.raises(TypeError, match="Expected str, got int"):
        h.getCurrentUser()


def profile_record(username="alice", **over):
    rec = {k: None for k in ("id", "username", "email", "fullname", "first", "middle", "last", "street", "city",
                             "country", "zip", "line2", "create_time", "sm_img", "lg_img", "active",
                             "expiry_time", "signature")}
    rec.update(id=1, username=username, first="Alice", sm_img="s.png", lg_img="l.png")
    rec.update(over)
    return rec


def test_profile_without_a_session_is_minimal(rec, debug_log):
    h = Haldimer(storage_backend=rec)
    assert h.getUserProfile() == {"username": None, "functions": []}
    assert "getUserProfile: username=None" in debug_log() and rec.calls == []


@pytest.mark.parametrize("user, profile, expected_keys", [
    ("ghost", None, ["username", "functions"]),
    ("", "unused", ["username", "functions"]),
])
def test_profile_of_unknown_or_empty_user_is_minimal(user, profile, expected_keys):
    backend = Recording(get_session={"user_name": user, "is_loggedIn": 0}, get_user_profile=profile)
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    assert h.getUserProfile() == {"username": user, "functions": []}
    assert ("get_user_profile" in backend.ops()) is (user != "")


def test_profile_of_a_known_user_is_the_backend_map_with_functions():
    stored = profile_record()
    backend = Recording(get_session={"user_name": "alice", "is_loggedIn": 0}, get_user_profile=stored)
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    profile = h.getUserProfile()     # logged out, but the session names a user
    assert profile is stored and profile["functions"] == [] and len(profile) == 19
    assert backend.calls[-1] == ("get_user_profile", ("alice",), {})


@pytest.mark.parametrize("answer, error", [
    (["a list"], TypeError),
    (type("Sub", (dict,), {})(username="alice"), "Expected dict, got Sub"),
])
def test_profile_must_be_exactly_a_map(answer, error):
    h = Haldimer(storage_backend=Recording(get_session={"user_name": "alice"}, get_user_profile=answer))
    h.start(TOKEN, EXPIRY, PEER)
    with pytest.raises(TypeError) as info:
        h.getUserProfile()
    if isinstance(error, str):
        assert str(info.value) == error and answer["functions"] == []


@pytest.mark.parametrize("getter, key", [("getCurrentUsersSmallImage", "sm_img"),
                                         ("getCurrentUsersLargeImage", "lg_img"),
                                         ("getCurrentUsersFirst", "first")])
def test_profile_getters(getter, key):
    backend = Recording(get_session={"user_name": "alice"}, get_user_profile=profile_record())
    h = Haldimer(storage_backend=backend)
    assert getattr(h, getter)() is None                 # no session
    h.start(TOKEN, EXPIRY, PEER)
    assert getattr(h, getter)() == profile_record()[key]
    backend.answers["get_user_profile"] = profile_record(**{key: None})
    assert getattr(h, getter)() is None
    backend.answers["get_user_profile"] = None         # no profile record: the minimal profile
    assert getattr(h, getter)() is None
    backend.answers["get_user_profile"] = profile_record(**{key: 3})
    with pytest.raises(TypeError, match="Expected str, got int"):
        getattr(h, getter)()


def update_args():
    return {f: f"new {f}" for f in PROFILE_FIELDS}


def test_update_user_profile_when_logged_in():
    result = {"username": "alice", "first": "new first"}
    backend = Recording(get_session={"user_name": "alice", "is_loggedIn": 1}, update_user_profile=result)
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    backend.calls.clear()
    values = update_args()
    assert h.updateUserProfile(*values.values()) is result
    assert backend.calls[-1] == ("update_user_profile", ("alice",), values)
    assert backend.ops() == ["get_session", "get_session", "update_user_profile"]
    assert h.updateUserProfile(**values) is result


@pytest.mark.parametrize("record", [
    {"user_name": "alice", "is_loggedIn": 0},
    {"user_name": "alice", "is_loggedIn": 1, "expiry_time": datetime.datetime(2000, 1, 1)},
    None,
])
def test_update_user_profile_needs_a_login(record):
    backend = Recording(get_session=record)
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    with pytest.raises(ValueError, match="^User not logged in$"):
        h.updateUserProfile(*update_args().values())
    assert "update_user_profile" not in backend.ops()


def test_update_user_profile_arguments_and_result_type():
    backend = Recording(get_session={"user_name": "alice", "is_loggedIn": 1}, update_user_profile=None)
    h = Haldimer(storage_backend=backend)
    h.start(TOKEN, EXPIRY, PEER)
    with pytest.raises(TypeError):
        h.updateUserProfile(*list(update_args().values())[:10])
    assert h.updateUserProfile(*update_args().values()) is None
    backend.answers["update_user_profile"] = ["not", "a", "map"]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        h.updateUserProfile(*update_args().values())
    backend.answers["update_user_profile"] = lambda *a, **k: (_ for _ in ()).throw(LookupError("User 'alice' not found"))
    with pytest.raises(LookupError):
        h.updateUserProfile(*update_args().values())


# ---------------------------------------------------------------------------------------------
# permissions
# ---------------------------------------------------------------------------------------------

class Granted(Haldimer):
    def getCurrentUsersFunctions(self):
        return ["reports.read"]


class Broken(Haldimer):
    def getCurrentUsersFunctions(self):
        raise RuntimeError("directory down")


class NoLength(Haldimer):
    def getCurrentUsersFunctions(self):
        return object()


class Interrupted(Haldimer):
    def getCurrentUsersFunctions(self):
        raise KeyboardInterrupt


@pytest.mark.parametrize("cls, logged_in, action, expected", [
    (Haldimer, True, "reports.read", False),
    (Granted, True, "reports.read", True),
    (Granted, True, "anything at all", True),
    (Granted, False, "reports.read", False),
    (Broken, True, "reports.read", False),
    (NoLength, True, "reports.read", False),
])
def test_is_permitted_to_perform(cls, logged_in, action, expected):
    h = cls(storage_backend=Recording(get_session={"user_name": "alice", "is_loggedIn": int(logged_in)}))
    h.start(TOKEN, EXPIRY, PEER)
    assert h.isPermittedToPerform(action) is expected


def test_permission_hook_and_profile_read_from_the_object():
    h = Granted(storage_backend=Recording(get_session={"user_name": "alice", "is_loggedIn": 1},
                                          get_user_profile=None))
    h.start(TOKEN, EXPIRY, PEER)
    assert h.getUserProfile()["functions"] == ["reports.read"]
    h.getCurrentUsersFunctions = lambda: []       # an instance override counts at the next call
    assert not h.isPermittedToPerform("x")
    h.isLoggedIn = lambda: False
    with pytest.raises(ValueError, match="User not logged in"):
        h.updateUserProfile(*update_args().values())


def test_permission_test_refuses_non_text_and_lets_interrupts_through():
    h = Interrupted(storage_backend=Recording(get_session={"is_loggedIn": 1}))
    h.start(TOKEN, EXPIRY, PEER)
    with pytest.raises(TypeError, match=r"Argument 'action' .*got NoneType\)"):
        h.isPermittedToPerform(None)
    with pytest.raises(KeyboardInterrupt):
        h.isPermittedToPerform("x")
    assert not Haldimer().isPermittedToPerform("x")


class Users:
    """The user store the in-memory backend reads profiles from: records by user name."""

    def __init__(self, **records):
        self.records = records

    def get_by_username_or_email(self, name):
        return self.records.get(name)


def test_profile_and_permissions_over_the_in_memory_backend():
    store = InMemorySessionStorage()
    store.attach_user_store(Users(alice={"username": "alice", "first": "Alice", "sm_img": "s.png", "lg_img": "l.png"}))
    h = Granted(storage_backend=store)
    h.start(store.generate_session_id(), EXPIRY, PEER)
    assert h.getUserProfile() == {"username": None, "functions": ["reports.read"]}
    h.updateUsername(None, "ghost")
    assert h.getUserProfile() == {"username": "ghost", "functions": ["reports.read"]}
    h.updateUsername(None, "alice")
    profile = h.getUserProfile()
    assert (profile["username"], profile["first"], profile["functions"]) == ("alice", "Alice", ["reports.read"])
    assert (h.getCurrentUsersFirst(), h.getCurrentUsersSmallImage(), h.getCurrentUsersLargeImage()) == \
        ("Alice", "s.png", "l.png")
    assert not h.isPermittedToPerform("reports.read")          # named, not logged in
    h.login(None)
    assert h.isPermittedToPerform("reports.read") and h.isPermittedToPerform("anything")
    h.updateExpiry(None, datetime.datetime.now() - datetime.timedelta(seconds=1))
    assert not h.isPermittedToPerform("reports.read")
    h.updateExpiry(None, None)
    plain = Haldimer(storage_backend=store)
    plain.start(h.getSessionId(), EXPIRY, PEER)                 # the same session, without the hook
    assert plain.isLoggedIn() and not plain.isPermittedToPerform("reports.read")
