"""pondrel raw connections against a real MariaDB: settings, failures that must not hang,
transactions, close, ping and reconnect after an outage, the GIL while the server works."""
import socket
import threading
import time

import pymysql
import pytest

from pondrel.Access import Access
from pondrel.Connection import Connection, Error

# Nothing in these tests may wait much longer than the connect timeout they set.
BOUND = 8.0


@pytest.fixture
def conn(db_config):
    c = Connection.create("mysqlconnector", db_config)
    yield c
    c.close()


@pytest.fixture
def check(mariadb_server):
    """An independent PyMySQL connection (autocommit on)."""
    c = mariadb_server.connect()
    yield c
    c.close()


def scalar(conn, sql, params=()):
    return Access.select(conn, sql, 0, params)[1][0][0]


def rows_of(check, sql, params=None):
    with check.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---------------------------------------------------------------- connecting

def test_error_class_is_an_exception_but_not_a_value_error():
    assert issubclass(Error, Exception)
    assert not issubclass(Error, ValueError)
    assert Error.__module__ == "pondrel.Connection" and Error.__name__ == "Error"


def test_session_settings_at_connect(conn, mariadb_server):
    assert conn.connector == "mysqlconnector"
    names = Access.select(conn, "SELECT @@autocommit, @@character_set_client, @@character_set_results, "
                                "@@session.sql_mode, @@global.sql_mode, DATABASE()")[1][0]
    autocommit, cs_client, cs_results, session_mode, global_mode, db = names
    assert autocommit == 0
    assert cs_client == cs_results == "utf8mb4"
    assert session_mode == global_mode and "STRICT_TRANS_TABLES" in session_mode  # left alone
    assert db == "quintora"


@pytest.mark.parametrize("change", [
    pytest.param(lambda cfg, srv: cfg.update(db=cfg.pop("database")), id="db-key"),
    pytest.param(lambda cfg, srv: cfg.update(unix_socket=srv.socket, host="10.255.255.1"), id="unix-socket"),
    pytest.param(lambda cfg, srv: cfg.update(charset="UTF8MB4", connect_timeout=2.5, extra="ignored"),
                 id="charset-timeout-extra-keys"),
    pytest.param(lambda cfg, srv: cfg.update(port=str(cfg["port"])), id="port-as-text"),
])
def test_config_forms_that_connect(db_config, mariadb_server, change):
    cfg = dict(db_config)
    change(cfg, mariadb_server)
    c = Connection.create("any text", cfg)
    try:
        assert scalar(c, "SELECT DATABASE()") == "quintora"
        assert scalar(c, "SELECT @@autocommit") == 0
    finally:
        c.close()


@pytest.mark.parametrize("cfg, exc", [
    (None, TypeError),
    ([("host", "127.0.0.1")], TypeError),
    ({"user": 5}, TypeError),
    ({"password": b"x"}, TypeError),
    ({"charset": "latin1"}, ValueError),
    ({"port": 70000}, ValueError),
    ({"port": "not a port"}, ValueError),
    ({"connect_timeout": 0}, ValueError),
    ({"connect_timeout": float("nan")}, ValueError),
])
def test_bad_settings_are_refused_before_connecting(cfg, exc):
    with pytest.raises(exc):
        Connection.create("mysqlconnector", cfg)


def silent_listener():
    """A TCP port that accepts connections and never says a word."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(8)
    return s


@pytest.mark.parametrize("case", ["nothing-listens", "silent-server", "wrong-password", "unknown-user",
                                  "unknown-database"])
def test_connect_failures_are_errors_within_the_timeout(mariadb_server, case):
    secret = "$2b$12$Wrong.Password.Value.Which.Must.Not.Show.Up.Anywhere1234"
    cfg = dict(mariadb_server.config(), connect_timeout=1)
    listener = None
    if case == "nothing-listens":
        cfg["port"] = free_port()
    elif case == "silent-server":
        listener = silent_listener()
        cfg["port"] = listener.getsockname()[1]
    elif case == "wrong-password":
        cfg["password"] = secret
    elif case == "unknown-user":
        cfg.update(user="nobody_here", password=secret)
    else:
        cfg["database"] = "no_such_schema"
    started = time.monotonic()
    try:
        with pytest.raises(Error) as info:
            Connection.create("mysqlconnector", cfg)
    finally:
        if listener:
            listener.close()
    assert time.monotonic() - started < BOUND
    err = info.value
    assert str(err) and secret not in str(err) and secret not in repr(err.args)
    assert isinstance(err.errno, int) and err.errno != 0


def test_silent_server_without_a_connect_timeout_fails_within_the_default(mariadb_server):
    # Without a default the client library would wait for the greeting without end.
    listener = silent_listener()
    cfg = dict(mariadb_server.config(), port=listener.getsockname()[1])
    cfg.pop("connect_timeout", None)
    outcome = {}

    def connect():
        try:
            Connection.create("mysqlconnector", cfg)
        except Error as e:
            outcome["error"] = e

    worker = threading.Thread(target=connect, daemon=True)
    started = time.monotonic()
    worker.start()
    try:
        worker.join(10 + BOUND)
    finally:
        listener.close()
    assert not worker.is_alive(), "connecting to a silent server did not give up"
    assert "error" in outcome and time.monotonic() - started >= 5


# ---------------------------------------------------------------- transactions and close

def test_commit_and_rollback(conn, check):
    Access.insert_one(conn, "INSERT INTO address(street) VALUES(%s)", ("kept",))
    conn.commit()
    Access.insert_one(conn, "INSERT INTO address(street) VALUES(%s)", ("dropped",))
    assert rows_of(check, "SELECT street FROM address") == (("kept",),)  # not committed yet
    conn.rollback()
    conn.commit()
    assert rows_of(check, "SELECT street FROM address") == (("kept",),)


def test_close_is_idempotent_and_final(conn):
    conn.close()
    conn.close()
    assert "closed" in repr(conn)
    for use in (conn.commit, conn.rollback, conn.ping, lambda: scalar(conn, "SELECT 1")):
        with pytest.raises(Error, match="closed"):
            use()


def test_dropped_connection_releases_its_server_session(db_config, check):
    c = Connection.create("mysqlconnector", db_config)
    cid = scalar(c, "SELECT CONNECTION_ID()")
    del c
    deadline = time.monotonic() + BOUND
    while rows_of(check, "SELECT id FROM information_schema.processlist WHERE id = %s", (cid,)):
        assert time.monotonic() < deadline, "the server session outlived its connection object"
        time.sleep(0.02)


# ---------------------------------------------------------------- ping and outages

def test_ping_on_a_live_connection_keeps_the_session(conn):
    cid = scalar(conn, "SELECT CONNECTION_ID()")
    Access.insert_one(conn, "INSERT INTO address(street) VALUES(%s)", ("in flight",))
    conn.ping()
    conn.ping(reconnect=False)
    assert scalar(conn, "SELECT CONNECTION_ID()") == cid
    assert scalar(conn, "SELECT COUNT(*) FROM address") == 1  # transaction still open


def test_killed_session_is_replaced_by_ping(db_config, check):
    conn = Connection.create("mysqlconnector", dict(db_config, ping_interval=0))  # every ping asks
    cid = scalar(conn, "SELECT CONNECTION_ID()")
    rows_of(check, f"KILL CONNECTION {int(cid)}")
    with pytest.raises(Error):
        conn.ping(reconnect=False)
    with pytest.raises(Error):
        conn.ping(reconnect=True, attempts=0)  # no attempt allowed
    conn.ping(reconnect=True, attempts=1)
    assert scalar(conn, "SELECT CONNECTION_ID()") != cid
    assert scalar(conn, "SELECT @@autocommit") == 0
    conn.close()


def test_server_outage_then_reconnect(mariadb_server, db_config):
    cfg = dict(db_config, connect_timeout=2)
    held = Connection.create("mysqlconnector", cfg)
    try:
        Access.insert_one(held, "INSERT INTO address(street) VALUES(%s)", ("lost with the server",))
        mariadb_server.stop()
        try:
            for attempt in (lambda: scalar(held, "SELECT 1"), lambda: held.ping(reconnect=True, attempts=2)):
                started = time.monotonic()
                with pytest.raises(Error):
                    attempt()
                assert time.monotonic() - started < BOUND
        finally:
            mariadb_server.start()
        held.ping(reconnect=True, attempts=1)
        assert scalar(held, "SELECT @@autocommit") == 0
        assert scalar(held, "SELECT COUNT(*) FROM address") == 0  # the open transaction died
        new_id = Access.insert_one(held, "INSERT INTO address(street) VALUES(%s)", ("after",))
        other = mariadb_server.connect()
        try:
            assert rows_of(other, "SELECT COUNT(*) FROM address") == ((0,),)  # autocommit is off
            held.commit()
            assert rows_of(other, "SELECT id, street FROM address") == ((new_id, "after"),)
        finally:
            other.close()
    finally:
        held.close()


# ---------------------------------------------------------------- threads

def test_gil_is_released_while_the_server_works(conn, check):
    outcome = {}

    def slow():
        try:
            outcome["rows"] = Access.select(conn, "SELECT SLEEP(30) AS slept")[1]
        except Error as e:
            outcome["error"] = e

    worker = threading.Thread(target=slow)
    worker.start()
    try:
        # This thread runs Python (PyMySQL is pure Python) while the other one waits in the call.
        deadline = time.monotonic() + BOUND
        found = ()
        while not found:
            assert time.monotonic() < deadline, "the sleeping statement never showed up"
            found = rows_of(check, "SELECT id FROM information_schema.processlist "
                                   "WHERE info LIKE 'SELECT SLEEP(30)%%'")
            time.sleep(0.01)
        assert worker.is_alive()
    finally:
        for (pid,) in found:
            rows_of(check, f"KILL QUERY {int(pid)}")
        worker.join(BOUND)
    assert not worker.is_alive()
    assert outcome.get("rows") == [(1,)] or "error" in outcome


def test_one_connection_used_from_many_threads_stays_consistent(conn):
    # One thread per connection is the rule; breaking it must not corrupt or crash anything.
    errors = []

    def work(n):
        try:
            for i in range(40):
                labels, rows = Access.select(conn, "SELECT %s, %s", 0, (n, str(i) * 50))
                assert rows == [(n, str(i) * 50)]
        except Exception as e:  # collected for the main thread
            errors.append(e)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(BOUND * 4)
    assert not errors


def test_pymysql_fixture_sees_the_same_server(check, conn):
    assert rows_of(check, "SELECT @@port") == ((scalar(conn, "SELECT @@port"),),)
    assert isinstance(check, pymysql.connections.Connection)
