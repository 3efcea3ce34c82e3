"""MySQL session storage against recording doubles of the access package: statement texts and
parameter order of every operation, the connection pool (FIFO, bound, ping, rollback-then-return,
double close), transactions, declared-type refusals, the session-variable format and the legacy
gate. The module's globals `_Connection` and `_Access` are replaced for each test."""
import collections
import datetime
import decimal
import gc
import json
import logging
import os
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

from corvane.session.storage import mysql
from corvane.session.storage.base import SessionStorageBackend

TOKEN = "ab" * 32
REFUSAL = ("Refusing to unpickle legacy session variable. Run the migration (corvane-setup "
           "migrate-sessions) or set CORVANE_ALLOW_PICKLE_SESSIONS=1 temporarily to allow legacy reads.")
MISSING = ("MySQLSessionStorage requires the 'pondrel' package which is not installed.\n"
           "Install it with:  pip install 'corvane[mysql]'\n"
           "Or if you do not want MySQL, use InMemorySessionStorage instead:\n"
           "    from corvane.session.storage.memory import InMemorySessionStorage")


# ---------------------------------------------------------------------------------------------
# doubles
# ---------------------------------------------------------------------------------------------

class Boom(Exception):
    pass


class Interrupt(BaseException):
    pass


class Raw:
    """A raw connection that writes what happens to it into the shared event log."""

    def __init__(self, world, number):
        self.world = world
        self.number = number
        self.fail = {}  # method name -> exception raised by it

    def _event(self, what, **kw):
        self.world.events.append((what, self.number))
        if what in self.fail:
            raise self.fail[what]

    def commit(self):
        self._event("commit")

    def rollback(self):
        self._event("rollback")

    def close(self):
        self._event("close")

    def ping(self, reconnect=True, attempts=1):
        self.world.pings.append((self.number, reconnect, attempts))
        self._event("ping")


class RawWithoutPing(Raw):
    ping = None

    def __getattribute__(self, name):
        if name == "ping":
            raise AttributeError(name)
        return object.__getattribute__(self, name)


class World:
    """The fake access package: connections it creates, the statements it is given, and the
    results it answers (scripted per operation, first in first out)."""

    def __init__(self):
        self.events = []
        self.pings = []
        self.calls = []
        self.created = []
        self.answers = collections.defaultdict(list)
        self.fail = {}
        self.create_fails = None
        self.raw_class = Raw
        self.next_id = 41
        world = self

        class Connection:
            @staticmethod
            def create(connector, config):
                world.created.append((connector, config))
                if world.create_fails:
                    raise world.create_fails
                raw = world.raw_class(world, len(world.created))
                return raw

        def run(op, conn, *call):
            # the wrapper forwards attribute reads to the raw connection
            number = conn.number
            world.calls.append((op,) + call)
            world.events.append((op, number))
            if op in world.fail:
                raise world.fail[op]
            if world.answers[op]:
                return world.answers[op].pop(0)
            if op == "insert_one":
                world.next_id += 1
                return world.next_id
            if op == "update_one":
                return 1
            return ([], [])

        class Access:
            @staticmethod
            def insert_one(conn, stmt, values):
                return run("insert_one", conn, stmt, values)

            @staticmethod
            def update_one(conn, stmt, values):
                return run("update_one", conn, stmt, values)

            @staticmethod
            def search(conn, stmt, chunk_size=0, order_by=None, **filters):
                # the filters as (name, value) pairs: their order counts
                return run("search", conn, stmt, chunk_size, tuple(filters.items()))

            @staticmethod
            def select(conn, stmt, chunk_size=0, params=()):
                return run("select", conn, stmt, chunk_size, params)

            @staticmethod
            def iter_object(columns, rows):
                return [dict(zip(columns, row)) for row in rows]

        self.Connection = Connection
        self.Access = Access

    def answer(self, op, *results):
        self.answers[op].extend(results)

    def of(self, what):
        return [e for e in self.events if e[0] == what]


@pytest.fixture
def world(monkeypatch):
    # Objects that earlier tests left unreachable (session objects close their session when they
    # are finalised) are finalised now, while the real access package is still in place, and not
    # in the middle of a test that counts what the fake package is asked.
    gc.collect()
    w = World()
    monkeypatch.setattr(mysql, "_Connection", w.Connection)
    monkeypatch.setattr(mysql, "_Access", w.Access)
    monkeypatch.setattr(mysql, "_MYSQL_AVAILABLE", True)
    return w


CONFIG = {"host": "127.0.0.1", "database": "quintora"}


@pytest.fixture
def store(world):
    return mysql.MySQLSessionStorage(dict(CONFIG))


def rows(*records):
    """A search/select answer (columns, rows) made of dicts with the same keys."""
    columns = list(records[0]) if records else []
    return (columns, [tuple(r[c] for c in columns) for r in records])


# ---------------------------------------------------------------------------------------------
# module load
# ---------------------------------------------------------------------------------------------

def run_python(code, tmp_path, extra_path=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [extra_path, *sys.path] if p)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=60)
    return done


def test_module_names_after_load():
    assert mysql._JSON_PREFIX == "j:"
    assert mysql.pickle is pickle
    assert mysql.logger is logging.getLogger("corvane.session.storage.mysql")
    assert mysql.SessionStorageBackend is SessionStorageBackend
    assert issubclass(mysql.MySQLSessionStorage, SessionStorageBackend)
    for name in ("datetime", "decimal", "json", "os", "queue", "re", "secrets", "logging", "codecs"):
        assert getattr(mysql, name) is sys.modules[name]
    assert mysql._MYSQL_MISSING_MSG == MISSING
    assert mysql._PooledConnection.__doc__ == ("Thin wrapper that returns the underlying connection to a "
                                               "pool on close().")
    assert mysql.MySQLSessionStorage.migrate_legacy_variables.__doc__ == (
        "Convert legacy base64-pickle session variables to JSON in place.")


@pytest.mark.parametrize("blocker", [
    "sys.modules['pondrel'] = None",
    # the package is there but one of the two modules is not
    "sys.modules['pondrel.Access'] = None",
])
def test_loads_without_the_access_package_and_refuses_construction(tmp_path, blocker):
    done = run_python(f"""
        import sys
        {blocker}
        from corvane.session.storage import mysql
        assert mysql._MYSQL_AVAILABLE is False
        assert mysql._Connection is None and mysql._Access is None
        try:
            mysql.MySQLSessionStorage({{}})
        except ImportError as e:
            print(str(e))
        else:
            print("built")
    """, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == MISSING + "\n"


def test_access_package_failing_otherwise_stops_the_load(tmp_path):
    pkg = tmp_path / "fake" / "pondrel"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "Connection.py").write_text("raise RuntimeError('broken driver')\n")
    done = run_python("""
        import sys
        for name in [n for n in sys.modules if n.startswith('pondrel')]:
            del sys.modules[name]
        try:
            from corvane.session.storage import mysql
        except RuntimeError as e:
            print('load failed:', e)
    """, tmp_path, extra_path=str(tmp_path / "fake"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "load failed: broken driver\n"


def test_access_package_without_the_names_counts_as_missing(tmp_path):
    pkg = tmp_path / "fake" / "pondrel"
    pkg.mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "Connection.py").write_text("Connection = object\n")
    (pkg / "Access.py").write_text("")  # no Access in it
    done = run_python("""
        from corvane.session.storage import mysql
        print(mysql._MYSQL_AVAILABLE, mysql._Connection, mysql._Access)
    """, tmp_path, extra_path=str(tmp_path / "fake"))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "False None None\n"


def test_require_mysql_reads_its_globals_when_it_runs(monkeypatch):
    monkeypatch.setattr(mysql, "_MYSQL_AVAILABLE", False)
    monkeypatch.setattr(mysql, "_MYSQL_MISSING_MSG", "no driver here")
    with pytest.raises(ImportError, match="^no driver here$"):
        mysql._require_mysql()
    monkeypatch.setattr(mysql, "_MYSQL_AVAILABLE", True)
    assert mysql._require_mysql() is None


# ---------------------------------------------------------------------------------------------
# schema names and construction
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, expected", [
    ("", "quintora"),
    ("quintora", "quintora"),
    ("App_schema-2", "App_schema-2"),
    ("my schema", "myschema"),
    ("a;DROP TABLE user;--", "aDROPTABLEuser--"),
    ("`evil`", "evil"),
    ("sch\u00e9ma\u0441", "schma"),
    ("  ;`\u00e9", "quintora"),
    ("x.y", "xy"),
])
def test_sanitize_schema(name, expected):
    assert mysql._sanitize_schema(name) == expected


def test_construction_keeps_its_settings_and_opens_nothing(world, monkeypatch):
    def base_init(self, *a, **kw):
        raise AssertionError("the base constructor is not called")

    monkeypatch.setattr(SessionStorageBackend, "__init__", base_init, raising=False)
    config = {"host": "h"}
    s = mysql.MySQLSessionStorage(config, "my schema;", "other", 2.7)
    assert s.db_config is config
    assert s.use_schema_name == "myschema" and s._schema == "myschema"
    assert s.connector == "other"
    assert s._pool.maxsize == 2 and s._pool.qsize() == 0
    assert world.created == []
    with pytest.raises(AttributeError):
        s._schema = "x"  # read-only


class Text(str):
    pass


@pytest.mark.parametrize("args, kwargs, name, expected, got", [
    ((None,), {}, "db_config", "dict", "NoneType"),
    ((collections.OrderedDict(),), {}, "db_config", "dict", "OrderedDict"),
    (({},), {"use_schema_name": None}, "use_schema_name", "str", "NoneType"),
    (({},), {"use_schema_name": b"q"}, "use_schema_name", "str", "bytes"),
    (({},), {"use_schema_name": Text("q")}, "use_schema_name", "str", "Text"),
    (({},), {"connector": 5}, "connector", "str", "int"),
    (({},), {"pool_size": "5"}, "pool_size", "int", "str"),
    (({},), {"pool_size": None}, "pool_size", "int", "NoneType"),
])
def test_construction_refuses_declared_types(world, args, kwargs, name, expected, got):
    with pytest.raises(TypeError) as info:
        mysql.MySQLSessionStorage(*args, **kwargs)
    text = str(info.value)
    assert text.startswith(f"Argument '{name}' has incorrect type (expected {expected}, got ")
    assert text.endswith(f"{got})")


class IndexOnly:
    """An integer-like number that only has __index__ (int() accepts it)."""

    def __index__(self):
        return 4


@pytest.mark.parametrize("size, bound", [(0, 0), (-3, -3), (True, 1), (decimal.Decimal("3.9"), 3), (7, 7),
                                         (IndexOnly(), 4)])
def test_pool_size_becomes_an_integer_bound(world, size, bound):
    s = mysql.MySQLSessionStorage({}, pool_size=size)
    assert type(s._pool.maxsize) is int and s._pool.maxsize == bound


# ---------------------------------------------------------------------------------------------
# the pool
# ---------------------------------------------------------------------------------------------

def test_checkout_creates_then_reuses_oldest_first_with_a_ping(store, world):
    a, b = store._conn(), store._conn()
    assert [n for _, n in world.of("ping")] == []  # new connections are lent untested
    assert world.created == [("mysqlconnector", CONFIG), ("mysqlconnector", CONFIG)]
    assert world.created[0][1] is store.db_config
    a.close()
    b.close()
    c = store._conn()
    assert c._raw.number == 1 and world.pings == [(1, True, 1)]
    d = store._conn()
    assert d._raw.number == 2
    assert len(world.created) == 2


def test_wrapper_forwards_everything_but_its_own_names(store, world):
    conn = store._conn()
    raw = conn._raw
    assert conn.number == raw.number
    assert conn.commit.__self__ is raw
    assert conn._pool is store._pool
    raw.extra = "x"
    assert conn.extra == "x"
    with pytest.raises(AttributeError):
        conn.nothing_like_this
    conn.commit()
    assert world.events == [("commit", raw.number)]


def test_wrapper_forwards_a_closed_flag_of_the_raw_connection(store, world):
    # drivers keep such a flag on their connections; the wrapper's own bookkeeping must not hide it
    conn = store._conn()
    conn._raw._closed = "raw flag"
    assert conn._closed == "raw flag"
    conn.close()
    assert conn._closed == "raw flag"
    conn.close()
    assert store._pool.qsize() == 1 and world.of("rollback") == [("rollback", 1)]


def test_close_rolls_back_before_returning(store, world):
    conn = store._conn()
    conn.close()
    assert world.events == [("rollback", 1)]
    assert store._pool.qsize() == 1


def test_double_close_returns_the_connection_once(store, world):
    conn = store._conn()
    conn.close()
    conn.close()
    assert store._pool.qsize() == 1
    assert world.of("rollback") == [("rollback", 1)]
    first, second = store._conn(), store._conn()
    assert first._raw is not second._raw


def test_full_pool_closes_the_returned_connection(world):
    s = mysql.MySQLSessionStorage({}, pool_size=2)
    held = [s._conn() for _ in range(3)]
    for c in held:
        c.close()
    assert s._pool.qsize() == 2
    assert world.of("close") == [("close", 3)]


def test_full_pool_ignores_a_failing_close(world):
    s = mysql.MySQLSessionStorage({}, pool_size=1)
    a, b = s._conn(), s._conn()
    b._raw.fail["close"] = Boom("close failed")
    a.close()
    b.close()
    assert s._pool.qsize() == 1


def test_unbounded_pool_keeps_every_connection(world):
    s = mysql.MySQLSessionStorage({}, pool_size=0)
    held = [s._conn() for _ in range(12)]
    for c in held:
        c.close()
    assert s._pool.qsize() == 12 and world.of("close") == []


def test_failed_rollback_drops_the_connection_silently(store, world):
    conn = store._conn()
    conn._raw.fail["rollback"] = Boom("rollback failed")
    conn.close()
    assert store._pool.qsize() == 0
    assert world.events == [("rollback", 1), ("close", 1)]


def test_failed_rollback_and_close_still_raise_nothing(store, world):
    conn = store._conn()
    conn._raw.fail.update(rollback=Boom("r"), close=Boom("c"))
    conn.close()
    assert store._pool.qsize() == 0


def test_rollback_interrupt_propagates(store, world):
    conn = store._conn()
    conn._raw.fail["rollback"] = Interrupt()
    with pytest.raises(Interrupt):
        conn.close()


def test_dead_idle_connections_are_closed_and_replaced(store, world):
    held = [store._conn() for _ in range(3)]
    for c in held:
        c._raw.fail["ping"] = Boom("gone")
        c.close()
    held[1]._raw.fail["close"] = Boom("close of a dead one")
    world.events.clear()
    conn = store._conn()
    assert conn._raw.number == 4
    assert world.events == [("ping", 1), ("close", 1), ("ping", 2), ("close", 2), ("ping", 3), ("close", 3)]
    assert store._pool.qsize() == 0


def test_dead_idle_connection_then_a_live_one(store, world):
    a, b = store._conn(), store._conn()
    a._raw.fail["ping"] = Boom("gone")
    a.close()
    b.close()
    conn = store._conn()
    assert conn._raw is b._raw and len(world.created) == 2


def test_idle_connection_without_ping_is_lent_as_it_is(store, world):
    world.raw_class = RawWithoutPing
    store._conn().close()
    conn = store._conn()
    assert conn._raw.number == 1 and world.pings == []


def test_ping_interrupt_propagates(store, world):
    c = store._conn()
    c._raw.fail["ping"] = Interrupt()
    c.close()
    with pytest.raises(Interrupt):
        store._conn()


def test_creation_failure_propagates(store, world):
    world.create_fails = Boom("cannot connect")
    with pytest.raises(Boom, match="cannot connect"):
        store._conn()


def test_checkout_reads_the_globals_when_it_runs(store, world, monkeypatch):
    made = []

    class Other:
        @staticmethod
        def create(connector, config):
            made.append(connector)
            return Raw(world, 99)

    monkeypatch.setattr(mysql, "_Connection", Other)
    conn = store._conn()
    assert made == ["mysqlconnector"] and conn._raw.number == 99

    class Wrapper:
        def __init__(self, raw, pool):
            self.raw, self.pool = raw, pool

    monkeypatch.setattr(mysql, "_PooledConnection", Wrapper)
    assert isinstance(store._conn(), Wrapper)


# ---------------------------------------------------------------------------------------------
# statements and parameters of every operation
# ---------------------------------------------------------------------------------------------

SESSION_COLUMNS = ("SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,"
                   "`update_time`,`user_name` FROM `{schema}`.session_state")
USER_COLUMNS = ("SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,`sm_img`,"
                "`username` FROM `{schema}`.user")
EXPIRY = datetime.datetime(2030, 1, 2, 3, 4, 5)
SESSION_ROW = {"cookie_id": TOKEN, "expiry_time": None, "host": "h", "host_type": "tcp", "id": 7,
               "is_closed": 0, "is_loggedIn": 1, "port": "80", "update_time": None, "user_name": "ann"}
USER_ROW = {"address_id": None, "email": "a@x", "first": "A", "fullname": "A", "id": 3, "last": None,
            "lg_img": None, "middle": None, "password": "$2b$hash", "sm_img": None, "username": "ann"}

# (name, call, scripted answers, expected access calls, commits, result)
OPERATIONS = [
    ("generate_session_id", lambda s: s.generate_session_id(), {},
     [("insert_one", "INSERT INTO `{schema}`.new_session_ids(`new_session_id`) VALUES(%s)", (TOKEN,))], 1, TOKEN),
    ("consume_session_id", lambda s: s.consume_session_id(TOKEN), {"update_one": [1]},
     [("update_one", "DELETE FROM `{schema}`.new_session_ids WHERE `new_session_id`=%s", (TOKEN,))], 1, True),
    ("consume_session_id none deleted", lambda s: s.consume_session_id(TOKEN), {"update_one": [0]},
     [("update_one", "DELETE FROM `{schema}`.new_session_ids WHERE `new_session_id`=%s", (TOKEN,))], 1, False),
    ("start_session new", lambda s: s.start_session("tok", EXPIRY, "1.2.3.4", "tcp", "5555"),
     {"insert_one": [42]},
     [("search", SESSION_COLUMNS, 0, {"cookie_id": "tok"}),
      ("insert_one", "INSERT INTO `{schema}`.session_state(`cookie_id`,`expiry_time`,`host`,`host_type`,"
                     "`is_closed`,`is_loggedIn`,`port`,`update_time`,`user_name`) "
                     "VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)",
       ("tok", EXPIRY, "1.2.3.4", "tcp", 0, 0, "5555", None, None))], 1, "42"),
    ("start_session resume", lambda s: s.start_session("tok", None, "h2", "unix", None),
     {"search": [rows(SESSION_ROW, dict(SESSION_ROW, id=8))]},
     [("search", SESSION_COLUMNS, 0, {"cookie_id": "tok"}),
      ("update_one", "UPDATE `{schema}`.session_state SET expiry_time=%s, host_type=%s, host=%s, port=%s, "
                     "is_closed=0, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s",
       (None, "unix", "h2", None, "tok"))], 1, "7"),
    ("get_session", lambda s: s.get_session("tok"), {"search": [rows(SESSION_ROW)]},
     [("search", SESSION_COLUMNS, 0, {"cookie_id": "tok"})], 0, SESSION_ROW),
    ("get_session missing", lambda s: s.get_session("tok"), {},
     [("search", SESSION_COLUMNS, 0, {"cookie_id": "tok"})], 0, None),
    ("update_expiry", lambda s: s.update_expiry("tok", EXPIRY), {},
     [("update_one", "UPDATE `{schema}`.session_state SET expiry_time=%s, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", (EXPIRY, "tok"))], 1, None),
    ("update_username", lambda s: s.update_username("tok", "ann"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET user_name=%s, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", ("ann", "tok"))], 1, None),
    ("update_ip_address", lambda s: s.update_ip_address("tok", "tcp", "9.9.9.9", "1"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET host_type=%s, host=%s, port=%s, "
                     "update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s", ("tcp", "9.9.9.9", "1", "tok"))], 1, None),
    ("mark_logged_in", lambda s: s.mark_logged_in("tok"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET is_loggedIn=1, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", ("tok",))], 1, None),
    ("mark_logged_out", lambda s: s.mark_logged_out("tok"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET is_loggedIn=0, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", ("tok",))], 1, None),
    ("mark_opened", lambda s: s.mark_opened("tok"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET is_closed=0, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", ("tok",))], 1, None),
    ("mark_closed", lambda s: s.mark_closed("tok"), {},
     [("update_one", "UPDATE `{schema}`.session_state SET is_closed=1, update_time=CURRENT_TIMESTAMP "
                     "WHERE cookie_id=%s", ("tok",))], 1, None),
    ("set_variable new", lambda s: s.set_variable("7", "k", [1, "\u00e9"]), {},
     [("search", "SELECT `id` FROM `{schema}`.session_variable_blob", 0, {"session_state_id": "7", "key": "k"}),
      ("insert_one", "INSERT INTO `{schema}`.session_variable_blob(`Key`, Value, session_state_id, update_time, "
                     "is_expired) VALUES(%s, %s, %s, CURRENT_TIMESTAMP, 0)", ("k", 'j:[1, "\\u00e9"]', "7"))],
     1, None),
    ("set_variable existing", lambda s: s.set_variable("7", "k", {"a": None}),
     {"search": [rows({"id": 1}, {"id": 2})]},
     [("search", "SELECT `id` FROM `{schema}`.session_variable_blob", 0, {"session_state_id": "7", "key": "k"}),
      ("update_one", "UPDATE `{schema}`.session_variable_blob SET Value=%s, update_time=CURRENT_TIMESTAMP "
                     "WHERE session_state_id=%s AND `Key`=%s", ('j:{"a": null}', "7", "k"))], 1, None),
    ("get_variable", lambda s: s.get_variable("7", "k"),
     {"search": [rows({"id": 1, "is_expired": 0, "key": "k", "session_state_id": 7, "update_time": None,
                       "value": "j:[1, 2]"},
                      {"id": 2, "is_expired": 0, "key": "k", "session_state_id": 7, "update_time": None,
                       "value": "j:3"})]},
     [("search", "SELECT `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` "
                 "FROM `{schema}`.session_variable_blob", 0, {"session_state_id": "7", "key": "k"})], 0, [1, 2]),
    ("get_variable missing", lambda s: s.get_variable("7", "k"), {},
     [("search", "SELECT `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` "
                 "FROM `{schema}`.session_variable_blob", 0, {"session_state_id": "7", "key": "k"})], 0, None),
    ("user by name", lambda s: s.get_user_by_username_or_email("ann"), {"search": [rows(USER_ROW)]},
     [("search", USER_COLUMNS, 0, {"username": "ann"})], 0, USER_ROW),
    ("user by email", lambda s: s.get_user_by_username_or_email("a@x"), {"search": [([], []), rows(USER_ROW)]},
     [("search", USER_COLUMNS, 0, {"username": "a@x"}), ("search", USER_COLUMNS, 0, {"email": "a@x"})], 0,
     USER_ROW),
    ("user not found", lambda s: s.get_user_by_username_or_email("zed"), {},
     [("search", USER_COLUMNS, 0, {"username": "zed"}), ("search", USER_COLUMNS, 0, {"email": "zed"})], 0, None),
    ("user by code", lambda s: s.get_user_by_reset_code("c0de"),
     {"search": [rows(dict(USER_ROW, reset_password_request_code="c0de"))]},
     [("search", "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,"
                 "`reset_password_request_code`,`sm_img`,`username` FROM `{schema}`.user", 0,
       {"reset_password_request_code": "c0de"})], 0, dict(USER_ROW, reset_password_request_code="c0de")),
    ("create_user plain", lambda s: s.create_user("ann", "$2b$h", "a@x"), {"insert_one": [42]},
     [("insert_one", "INSERT INTO `{schema}`.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,"
                     "`middle`,`password`,`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
       (None, "a@x", None, "", None, None, None, "$2b$h", None, "ann"))], 1, "42"),
    ("create_user with address",
     lambda s: s.create_user("ann", "$2b$h", "a@x", first="A", middle="", last="B", street="", city="Oslo",
                             country=None),
     {"insert_one": [5, 6]},
     [("insert_one", "INSERT INTO `{schema}`.address(`street`,`city`,`country`,`zip`,`line2`) "
                     "VALUES(%s,%s,%s,%s,%s)", ("", "Oslo", None, None, None)),
      ("insert_one", "INSERT INTO `{schema}`.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,"
                     "`middle`,`password`,`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
       (5, "a@x", "A", "A B", "B", None, "", "$2b$h", None, "ann"))], 1, "6"),
    ("set_user_reset_code", lambda s: s.set_user_reset_code("a@x", "c0de"), {},
     [("update_one", "UPDATE `{schema}`.user SET reset_password_request_code=%s WHERE email=%s",
       ("c0de", "a@x"))], 1, None),
    ("update_user_password_by_reset_code", lambda s: s.update_user_password_by_reset_code("c0de", "$2b$new"),
     {"update_one": [1]},
     [("update_one", "UPDATE `{schema}`.user SET password=%s, reset_password_request_code=NULL "
                     "WHERE reset_password_request_code=%s", ("$2b$new", "c0de"))], 1, True),
    ("update_user_password_by_reset_code used", lambda s: s.update_user_password_by_reset_code("c0de", "$2b$new"),
     {"update_one": [0]},
     [("update_one", "UPDATE `{schema}`.user SET password=%s, reset_password_request_code=NULL "
                     "WHERE reset_password_request_code=%s", ("$2b$new", "c0de"))], 1, False),
    ("get_user_profile", lambda s: s.get_user_profile("ANN"),
     {"select": [rows({"id": 3, "email": "a@x", "create_time": EXPIRY, "fullname": "A", "first": "A",
                       "middle": None, "last": None, "sm_img": "s", "lg_img": "l", "street": None, "city": "Oslo",
                       "country": None, "zip": "0150", "line2": None, "active": 1, "expiry_time": None,
                       "signature": "sig"})]},
     [("select", "SELECT u.id, u.email, u.create_time, u.fullname, u.`first`, u.middle, u.`last`, u.sm_img, "
                 "u.lg_img, a.street, a.city, a.country, a.zip, a.line2, u.`active`, u.expiry_time, u.signature "
                 "FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a ON u.address_id = a.id "
                 "WHERE u.username = %s", 0, ("ANN",))], 0,
     {"id": 3, "username": "ANN", "email": "a@x", "fullname": "A", "first": "A", "middle": None, "last": None,
      "street": None, "city": "Oslo", "country": None, "zip": "0150", "line2": None, "create_time": EXPIRY,
      "sm_img": "s", "lg_img": "l", "active": 1, "expiry_time": None, "signature": "sig"}),
    ("update_user_profile with address row",
     lambda s: s.update_user_profile("ann", first="A", last="B", email="e", street="S", zip_code="Z",
                                     sm_img="s", lg_img="l"),
     {"select": [rows({"id": 3, "address_id": 9})]},
     [("select", "SELECT u.id, u.address_id FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a "
                 "ON u.address_id = a.id WHERE u.username = %s", 0, ("ann",)),
      ("update_one", "UPDATE `{schema}`.address SET `street`=%s,`city`=%s,`country`=%s,`zip`=%s,`line2`=%s "
                     "WHERE `id`=%s", ("S", None, None, "Z", None, 9)),
      ("update_one", "UPDATE `{schema}`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,"
                     "`fullname`=%s,`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s",
       (9, "e", "A", None, "B", "A B", "l", "s", 3))], 1,
     {"username": "ann", "email": "e", "fullname": "A B", "first": "A", "middle": None, "last": "B",
      "street": "S", "city": None, "country": None, "zip": "Z", "line2": None, "sm_img": "s", "lg_img": "l"}),
    ("update_user_profile new address",
     lambda s: s.update_user_profile("ann", country="NO", zip_code="Z", line2="L"),
     {"select": [rows({"id": 3, "address_id": None})], "insert_one": [12]},
     [("select", "SELECT u.id, u.address_id FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a "
                 "ON u.address_id = a.id WHERE u.username = %s", 0, ("ann",)),
      ("insert_one", "INSERT INTO `{schema}`.address(`street`,`city`,`country`,`zip`,`line2`) "
                     "VALUES(%s,%s,%s,%s,%s)", (None, None, "NO", "Z", "L")),
      ("update_one", "UPDATE `{schema}`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,"
                     "`fullname`=%s,`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s",
       (12, None, None, None, None, "", None, None, 3))], 1,
     {"username": "ann", "email": None, "fullname": "", "first": None, "middle": None, "last": None,
      "street": None, "city": None, "country": "NO", "zip": "Z", "line2": "L", "sm_img": None, "lg_img": None}),
    ("update_user_profile no address written",
     lambda s: s.update_user_profile("ann", street="", zip_code="Z", line2="L"),
     {"select": [rows({"id": 3, "address_id": None})]},
     [("select", "SELECT u.id, u.address_id FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a "
                 "ON u.address_id = a.id WHERE u.username = %s", 0, ("ann",)),
      ("update_one", "UPDATE `{schema}`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,"
                     "`fullname`=%s,`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s",
       (None, None, None, None, None, "", None, None, 3))], 1,
     {"username": "ann", "email": None, "fullname": "", "first": None, "middle": None, "last": None,
      "street": "", "city": None, "country": None, "zip": "Z", "line2": "L", "sm_img": None, "lg_img": None}),
    ("migrate_legacy_variables", lambda s: s.migrate_legacy_variables(),
     {"search": [rows({"id": 1, "value": "j:1"}, {"id": 2, "value": "KGxwMApJMQphSTIKYS4=\n"},
                      {"id": 3, "value": b"j:2"})]},
     [("search", "SELECT `id`,`value` FROM `{schema}`.session_variable_blob", 0, {}),
      ("update_one", "UPDATE `{schema}`.session_variable_blob SET Value=%s WHERE id=%s", ("j:[1, 2]", 2))], 1, 1),
]


@pytest.mark.parametrize("schema_arg, schema", [("quintora", "quintora"), ("tenant 7;`", "tenant7")])
@pytest.mark.parametrize("name, call, answers, expected, commits, result", OPERATIONS,
                         ids=[o[0] for o in OPERATIONS])
def test_statements_and_parameters(world, monkeypatch, schema_arg, schema, name, call, answers, expected, commits,
                                   result):
    monkeypatch.setattr(mysql, "secrets", types.SimpleNamespace(token_hex=lambda: TOKEN))
    s = mysql.MySQLSessionStorage({}, schema_arg)
    for op, values in answers.items():
        world.answer(op, *values)
    assert call(s) == result
    assert world.calls == [(c[0], c[1].replace("{schema}", schema)) + tuple(
        tuple(x.items()) if isinstance(x, dict) else x for x in c[2:]) for c in expected]
    # one connection, committed as often as the operation writes, then rolled back and returned once
    assert len(world.created) == 1
    assert [e[0] for e in world.events if e[0] in ("commit", "rollback", "close")] == ["commit"] * commits + [
        "rollback"]
    assert s._pool.qsize() == 1


def test_schema_is_read_at_each_call(store, world):
    store.mark_closed("t")
    store.use_schema_name = "other"
    store.mark_closed("t")
    assert [c[1].split("`")[1] for c in world.calls] == ["quintora", "other"]


# ---------------------------------------------------------------------------------------------
# failures: nothing committed, the connection always given back
# ---------------------------------------------------------------------------------------------

WRITES = [
    ("generate_session_id", lambda s: s.generate_session_id(), "insert_one"),
    ("start_session", lambda s: s.start_session("t", None, None, None, None), "insert_one"),
    ("update_username", lambda s: s.update_username("t", "u"), "update_one"),
    ("mark_logged_in", lambda s: s.mark_logged_in("t"), "update_one"),
    ("set_variable", lambda s: s.set_variable("1", "k", 1), "insert_one"),
    ("set_user_reset_code", lambda s: s.set_user_reset_code("e", "c"), "update_one"),
    ("update_user_password_by_reset_code", lambda s: s.update_user_password_by_reset_code("c", "h"), "update_one"),
    ("get_session", lambda s: s.get_session("t"), "search"),
    ("get_variable", lambda s: s.get_variable("1", "k"), "search"),
    ("get_user_profile", lambda s: s.get_user_profile("u"), "select"),
]


@pytest.mark.parametrize("name, call, op", WRITES, ids=[w[0] for w in WRITES])
def test_statement_failure_propagates_after_the_connection_is_returned(store, world, name, call, op):
    world.fail[op] = Boom("statement failed")
    with pytest.raises(Boom, match="statement failed"):
        call(store)
    assert world.of("commit") == []
    assert world.events[-1] == ("rollback", 1)
    assert store._pool.qsize() == 1


@pytest.mark.parametrize("name, call, op", WRITES, ids=[w[0] for w in WRITES])
def test_checkout_failure_propagates(store, world, name, call, op):
    world.create_fails = Boom("server gone")
    with pytest.raises(Boom, match="server gone"):
        call(store)


def test_commit_failure_propagates_and_nothing_stays_open(store, world):
    conn = store._conn()
    conn._raw.fail["commit"] = Boom("commit failed")
    conn.close()
    with pytest.raises(Boom, match="commit failed"):
        store.mark_closed("t")
    assert world.events[-2:] == [("commit", 1), ("rollback", 1)]
    assert store._pool.qsize() == 1


def test_close_failure_after_a_statement_failure_carries_it_as_context(store, world, monkeypatch):
    world.fail["update_one"] = Boom("statement failed")

    def bad_close(self):
        raise ValueError("close failed")

    monkeypatch.setattr(mysql._PooledConnection, "close", bad_close)
    with pytest.raises(ValueError, match="close failed") as info:
        store.mark_closed("t")
    assert isinstance(info.value.__context__, Boom)


def test_consume_turns_a_statement_failure_into_false_with_a_warning(store, world, caplog):
    world.fail["update_one"] = Boom("Table 'quintora.new_session_ids' doesn't exist")
    with caplog.at_level(logging.WARNING, logger="corvane.session.storage.mysql"):
        assert store.consume_session_id(TOKEN) is False
    [record] = caplog.records
    assert record.levelno == logging.WARNING and record.name == "corvane.session.storage.mysql"
    assert record.getMessage() == "Could not consume session token: Table 'quintora.new_session_ids' doesn't exist"
    assert record.msg == "Could not consume session token: %s" and isinstance(record.args[0], Boom)
    assert [e[0] for e in world.events] == ["update_one", "rollback", "rollback"]
    assert store._pool.qsize() == 1


def test_consume_commit_failure_is_also_false(store, world):
    conn = store._conn()
    conn._raw.fail["commit"] = Boom("commit failed")
    conn.close()
    assert store.consume_session_id(TOKEN) is False


def test_consume_rollback_failure_propagates(store, world):
    world.fail["update_one"] = Boom("statement failed")
    conn = store._conn()
    conn.close()
    conn._raw.fail["rollback"] = ValueError("rollback failed")
    with pytest.raises(ValueError, match="rollback failed"):
        store.consume_session_id(TOKEN)


@pytest.mark.parametrize("token", ["a" * 63, "a" * 65, "", "\u00e9" * 63])
def test_consume_wrong_length_takes_no_connection(store, world, token, caplog):
    assert store.consume_session_id(token) is False
    assert world.created == [] and world.calls == [] and caplog.records == []


def test_consume_checks_only_the_length(store, world):
    world.answer("update_one", 0)
    assert store.consume_session_id("z!" * 32) is False
    assert world.calls[0][2] == ("z!" * 32,)


@pytest.mark.parametrize("name, call, fails", [
    ("create_user user insert", lambda s: s.create_user("u", "h", "e", city="c"), 2),
    ("update_user_profile user update", lambda s: s.update_user_profile("u", city="c"), 2),
])
def test_transactions_roll_back_then_reraise(store, world, name, call, fails):
    world.answer("select", rows({"id": 1, "address_id": None}))
    done = []
    real = world.Access.insert_one, world.Access.update_one

    def counting(op, orig):
        def f(conn, stmt, values):
            done.append(op)
            if len(done) == fails:
                raise Boom("second write failed")
            return orig(conn, stmt, values)
        return staticmethod(f)

    world.Access.insert_one = counting("insert_one", real[0])
    world.Access.update_one = counting("update_one", real[1])
    with pytest.raises(Boom, match="second write failed"):
        call(store)
    # the explicit rollback, then the one of the close; never a commit
    assert [e[0] for e in world.events if e[0] in ("commit", "rollback")] == ["rollback", "rollback"]
    assert store._pool.qsize() == 1


@pytest.mark.parametrize("call", [
    lambda s: s.create_user("u", "h", "e"),
    lambda s: s.update_user_profile("u"),
])
def test_failed_rollback_of_a_transaction_is_what_the_caller_gets(store, world, call):
    world.answer("select", rows({"id": 1, "address_id": None}))
    world.fail["insert_one"] = world.fail["update_one"] = Boom("write failed")
    conn = store._conn()
    conn.close()
    conn._raw.fail["rollback"] = ValueError("rollback failed")
    with pytest.raises(ValueError, match="rollback failed") as info:
        call(store)
    assert isinstance(info.value.__context__, Boom)


def test_update_profile_of_unknown_user(store, world):
    with pytest.raises(LookupError) as info:
        store.update_user_profile("xyz", first="A")
    assert type(info.value) is LookupError and str(info.value) == "User 'xyz' not found"
    assert [e[0] for e in world.events] == ["select", "rollback", "rollback"]


def test_migration_failure_changes_nothing(store, world):
    bad = "bm90IGEgcGlja2xl\n"  # base64 of "not a pickle"
    world.answer("search", rows({"id": 1, "value": "KGxwMApJMQphSTIKYS4=\n"}, {"id": 2, "value": bad}))
    with pytest.raises(pickle.UnpicklingError):
        store.migrate_legacy_variables()
    assert [c[0] for c in world.calls] == ["search", "update_one"]
    assert world.of("commit") == [] and world.events[-1] == ("rollback", 1)


@pytest.mark.parametrize("value, error", [(None, AttributeError), (b"\xff\xfe", UnicodeDecodeError),
                                          ("abc", ValueError)])
def test_migration_refuses_unreadable_rows(store, world, value, error):
    world.answer("search", rows({"id": 1, "value": value}))
    with pytest.raises(error):
        store.migrate_legacy_variables()
    assert world.of("commit") == []


def test_migration_ignores_the_legacy_gate(store, world, monkeypatch):
    monkeypatch.delenv("CORVANE_ALLOW_PICKLE_SESSIONS", raising=False)
    legacy = legacy_text((1, datetime.date(2020, 1, 2)))
    world.answer("search", rows({"id": 5, "value": bytearray(legacy.encode())}))
    assert store.migrate_legacy_variables() == 1
    assert world.calls[1][2] == ('j:[1, "2020-01-02"]', 5)


@pytest.mark.parametrize("answer, error", [
    ((["id"], [], "extra"), "too many values to unpack (expected 2)"),
    ((["id"],), "not enough values to unpack (expected 2, got 1)"),
])
def test_lookup_needs_exactly_two_items(store, world, answer, error):
    world.answer("search", answer)
    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
        store.get_session("t")


class Record(dict):
    pass


@pytest.mark.parametrize("call", [
    lambda s: s.get_session("t"),
    lambda s: s.get_user_by_username_or_email("u"),
    lambda s: s.get_user_by_reset_code("c"),
])
def test_lookups_answer_plain_dicts_only(store, world, call):
    world.Access.iter_object = staticmethod(lambda cols, rows: [Record(zip(cols, r)) for r in rows])
    world.answer("search", rows({"id": 1}))
    with pytest.raises(TypeError, match=r"^Expected dict, got Record$"):
        call(store)
    assert store._pool.qsize() == 1


class RowId(int):
    def __str__(self):
        return Text(int.__str__(self))


@pytest.mark.parametrize("name, call, patch", [
    ("generate_session_id", lambda s: s.generate_session_id(),
     ("secrets", types.SimpleNamespace(token_hex=lambda: b"x"))),
    ("start_session", lambda s: s.start_session("t", None, None, None, None), None),
    ("create_user", lambda s: s.create_user("u", "h", "e"), None),
])
def test_text_results_are_exactly_str(store, world, monkeypatch, name, call, patch):
    world.answer("insert_one", RowId(5))
    if patch:
        monkeypatch.setattr(mysql, *patch)
    with pytest.raises(TypeError, match=r"^Expected str, got (bytes|Text)$"):
        call(store)
    assert store._pool.qsize() == 1


# ---------------------------------------------------------------------------------------------
# declared types
# ---------------------------------------------------------------------------------------------

TEXT_ARGS = [
    # (method, positional arguments with the tested one as WRONG, argument name, none allowed)
    ("consume_session_id", ["WRONG"], "session_id", False),
    ("start_session", ["WRONG", None, "h", "t", "p"], "session_id", False),
    ("start_session", ["t", None, "WRONG", "t", "p"], "peer_host", True),
    ("start_session", ["t", None, "h", "WRONG", "p"], "peer_host_type", True),
    ("start_session", ["t", None, "h", "t", "WRONG"], "peer_port", True),
    ("get_session", ["WRONG"], "session_id", False),
    ("update_expiry", ["WRONG", None], "session_id", False),
    ("update_username", ["WRONG", "u"], "session_id", False),
    ("update_username", ["t", "WRONG"], "username", False),
    ("update_ip_address", ["WRONG", "t", "h", "p"], "session_id", False),
    ("update_ip_address", ["t", "WRONG", "h", "p"], "host_type", True),
    ("update_ip_address", ["t", "t", "WRONG", "p"], "host", True),
    ("update_ip_address", ["t", "t", "h", "WRONG"], "port", True),
    ("mark_logged_in", ["WRONG"], "session_id", False),
    ("mark_logged_out", ["WRONG"], "session_id", False),
    ("mark_opened", ["WRONG"], "session_id", False),
    ("mark_closed", ["WRONG"], "session_id", False),
    ("set_variable", ["WRONG", "k", 1], "db_session_id", False),
    ("set_variable", ["1", "WRONG", 1], "key", False),
    ("get_variable", ["WRONG", "k"], "db_session_id", False),
    ("get_variable", ["1", "WRONG"], "key", False),
    ("get_user_by_username_or_email", ["WRONG"], "username_or_email", False),
    ("get_user_by_reset_code", ["WRONG"], "reset_code", False),
    ("create_user", ["WRONG", "h", "e"], "username", False),
    ("create_user", ["u", "WRONG", "e"], "hashed_password", False),
    ("create_user", ["u", "h", "WRONG"], "email", False),
    ("create_user", ["u", "h", "e", "WRONG"], "first", True),
    ("create_user", ["u", "h", "e", None, None, None, None, None, "WRONG"], "country", True),
    ("set_user_reset_code", ["WRONG", "c"], "email", False),
    ("set_user_reset_code", ["e", "WRONG"], "reset_code", False),
    ("update_user_password_by_reset_code", ["WRONG", "h"], "reset_code", False),
    ("update_user_password_by_reset_code", ["c", "WRONG"], "hashed_password", False),
    ("get_user_profile", ["WRONG"], "username", False),
    ("update_user_profile", ["WRONG"], "username", False),
    ("update_user_profile", ["u", "WRONG"], "first", True),
    ("update_user_profile", ["u"] + [None] * 7 + ["WRONG"], "zip_code", True),
    ("update_user_profile", ["u"] + [None] * 10 + ["WRONG"], "lg_img", True),
]
WRONG_VALUES = [(None, "NoneType"), (b"x", "bytes"), (7, "int"), (1.5, "float"), (Text("x"), "Text")]


@pytest.mark.parametrize("method, args, name, none_ok", TEXT_ARGS, ids=[f"{t[0]}-{t[2]}" for t in TEXT_ARGS])
@pytest.mark.parametrize("wrong, type_name", WRONG_VALUES, ids=[w[1] for w in WRONG_VALUES])
def test_text_arguments_refuse_other_types_before_any_work(store, world, method, args, name, none_ok, wrong,
                                                           type_name):
    call_args = [wrong if a == "WRONG" else a for a in args]
    if wrong is None and none_ok:
        world.answer("select", rows({"id": 1, "address_id": None}))
        getattr(store, method)(*call_args)
        return
    with pytest.raises(TypeError) as info:
        getattr(store, method)(*call_args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {type_name})"
    assert world.created == [] and world.calls == []


def test_keywords_by_name(store, world):
    world.answer("insert_one", 3, 4)
    assert store.create_user(username="u", hashed_password="h", email="e", country="NO") == "4"
    store.start_session(session_id="t", expiry=None, peer_host=None, peer_host_type=None, peer_port=None)
    assert store.supports_user_management() is True


# ---------------------------------------------------------------------------------------------
# the session-variable format
# ---------------------------------------------------------------------------------------------

class WithIso:
    def isoformat(self):
        return "iso!"


class BrokenIso:
    @property
    def isoformat(self):
        raise KeyError("lookup failed")


class NoIso:
    @property
    def isoformat(self):
        raise AttributeError("absent")


class Bytes(bytes):
    pass


@pytest.mark.parametrize("value, stored", [
    (None, "j:null"),
    (True, "j:true"),
    (10 ** 30, "j:" + "1" + "0" * 30),
    (float("nan"), "j:NaN"),
    (float("-inf"), "j:-Infinity"),
    ("q\"uote'\u00e9\U0001f600", 'j:"q\\"uote\'\\u00e9\\ud83d\\ude00"'),
    ((1, [2, (3,)]), "j:[1, [2, [3]]]"),
    ({"b": 1, "a": {"x": []}}, 'j:{"b": 1, "a": {"x": []}}'),
    ({2: "i", 1.5: "f", True: "t", None: "n"}, 'j:{"2": "i", "1.5": "f", "true": "t", "null": "n"}'),
    (datetime.datetime(2024, 5, 6, 7, 8, 9, 10), 'j:"2024-05-06T07:08:09.000010"'),
    (datetime.date(2024, 5, 6), 'j:"2024-05-06"'),
    (datetime.time(7, 8), 'j:"07:08:00"'),
    ([WithIso()], 'j:["iso!"]'),
    (decimal.Decimal("1.10"), "j:1.1"),
    (decimal.Decimal("1e400"), "j:Infinity"),
    (b"", 'j:""'),
    (bytearray(b"\x00\xff"), 'j:"AP8=\\n"'),
    (Bytes(b"x" * 58), 'j:"' + "eHh4" * 19 + "\\neA==\\n" + '"'),
])
def test_values_are_stored_as_json_dumps_writes_them(store, world, value, stored):
    store.set_variable("1", "k", value)
    assert world.calls[-1][2][1] == stored
    assert stored == "j:" + json.dumps(value, default=mysql._json_default)


@pytest.mark.parametrize("value, error, text", [
    ({1, 2}, TypeError, "Session variable of type set is not JSON serializable"),
    ([frozenset()], TypeError, "Session variable of type frozenset is not JSON serializable"),
    ({"a": memoryview(b"x")}, TypeError, "Session variable of type memoryview is not JSON serializable"),
    (datetime.timedelta(1), TypeError, "Session variable of type timedelta is not JSON serializable"),
    (NoIso(), TypeError, "Session variable of type NoIso is not JSON serializable"),
    ({(1, 2): 3}, TypeError, None),
    (decimal.Decimal("sNaN"), ValueError, None),
])
def test_values_json_cannot_encode_take_no_connection(store, world, value, error, text):
    with pytest.raises(error) as info:
        store.set_variable("1", "k", value)
    if text:
        assert str(info.value) == text
    assert world.created == [] and world.calls == []


def test_isoformat_lookup_failure_other_than_absence_propagates(store, world):
    with pytest.raises(KeyError):
        store.set_variable("1", "k", BrokenIso())


def test_self_containing_value_is_refused(store, world):
    value = []
    value.append(value)
    with pytest.raises(ValueError):
        store.set_variable("1", "k", value)
    assert world.created == []


def legacy_text(obj):
    import codecs
    return codecs.encode(pickle.dumps(obj), "base64").decode()


def read_back(store, world, raw):
    world.answer("search", rows({"id": 1, "is_expired": 0, "key": "k", "session_state_id": 1, "update_time": None,
                                 "value": raw}))
    return store.get_variable("1", "k")


@pytest.mark.parametrize("raw, value", [
    ("j:null", None),
    ('j:{"a": [1, 2.5, "x"]}', {"a": [1, 2.5, "x"]}),
    (b'j:"\\u00e9"', "\u00e9"),
    (bytearray(b"j:7"), 7),
    ("j:1e400", float("inf")),
])
def test_json_values_read_back(store, world, raw, value):
    assert read_back(store, world, raw) == value


@pytest.mark.parametrize("raw, error", [
    ("j:{not json", ValueError),
    (b"j:\xff", UnicodeDecodeError),
    (None, AttributeError),
])
def test_unreadable_values(store, world, raw, error):
    with pytest.raises(error):
        read_back(store, world, raw)
    assert store._pool.qsize() == 1


@pytest.mark.parametrize("gate", [None, "", "true", "yes", "01", " 1", "1 ", "2"])
def test_legacy_values_refused_unless_the_gate_is_exactly_one(store, world, monkeypatch, gate):
    if gate is None:
        monkeypatch.delenv("CORVANE_ALLOW_PICKLE_SESSIONS", raising=False)
    else:
        monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", gate)
    with pytest.raises(ValueError) as info:
        read_back(store, world, legacy_text((1, 2)))
    assert str(info.value) == REFUSAL


def test_legacy_gate_is_read_at_every_read(store, world, monkeypatch):
    stored = (1, datetime.datetime(2020, 1, 2, 3, 4), {"k": b"v"})
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1")
    assert read_back(store, world, legacy_text(stored)) == stored
    assert read_back(store, world, legacy_text(stored).encode()) == stored
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "0")
    with pytest.raises(ValueError, match="^Refusing"):
        read_back(store, world, legacy_text(stored))


def test_legacy_bad_padding(store, world, monkeypatch):
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1")
    with pytest.raises(ValueError):
        read_back(store, world, "abc")


def test_codec_collaborators_are_looked_up_when_called(store, world, monkeypatch):
    seen = []
    monkeypatch.setattr(mysql, "_decode_variable", lambda raw: seen.append(raw) or "decoded")
    assert read_back(store, world, "j:1") == "decoded" and seen == ["j:1"]
    monkeypatch.setattr(mysql, "_json_default", lambda obj: "custom")
    monkeypatch.setattr(mysql, "_JSON_PREFIX", "J~")
    store.set_variable("1", "k", {1, 2})
    assert world.calls[-1][2][1] == 'J~"custom"'
    monkeypatch.setattr(mysql, "json", types.SimpleNamespace(dumps=lambda v, default: "dumped"))
    store.set_variable("1", "k", 1)
    assert world.calls[-1][2][1] == "J~dumped"


def test_decode_variable_module_function(monkeypatch):
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1")
    assert mysql._decode_variable("j:[1]") == [1]
    assert mysql._decode_variable(legacy_text({"a": (1,)})) == {"a": (1,)}
    monkeypatch.setattr(mysql, "os", types.SimpleNamespace(getenv=lambda name: None))
    with pytest.raises(ValueError, match="^Refusing"):
        mysql._decode_variable(legacy_text(1))
