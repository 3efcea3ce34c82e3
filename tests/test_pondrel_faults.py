"""pondrel against a MariaDB that stops answering (frozen with SIGSTOP) or restarts: every round
trip ends within its read or write limit, a connection whose round trip failed is not used again
until it reconnects, and ping trusts a round trip that went well within `ping_interval`."""
import threading
import time

import pytest

from pondrel.Access import Access
from pondrel.Connection import Connection, Error

LIMIT = 1      # seconds: read, write and connect limits of the connections under test
SLACK = 1.0    # what a call may take beyond its limit


def limited(db_config, **settings):
    cfg = dict(db_config, read_timeout=LIMIT, write_timeout=LIMIT, connect_timeout=LIMIT)
    cfg.update(settings)
    return Connection.create("mysqlconnector", cfg)


def scalar(conn, sql, params=()):
    return Access.select(conn, sql, 0, params)[1][0][0]


def timed(call):
    """(error or None, seconds)"""
    started = time.monotonic()
    try:
        call()
    except Error as e:
        return e, time.monotonic() - started
    return None, time.monotonic() - started


@pytest.fixture
def conns(db_config):
    made = []

    def make(**settings):
        made.append(limited(db_config, **settings))
        return made[-1]

    yield make
    for c in made:
        c.close()


@pytest.mark.parametrize("key, value, exc", [
    ("read_timeout", 0, ValueError),
    ("write_timeout", -1, ValueError),
    ("read_timeout", float("inf"), ValueError),
    ("write_timeout", "soon", ValueError),
    ("ping_interval", -0.5, ValueError),
    ("ping_interval", float("nan"), ValueError),
    ("ping_interval", [], TypeError),
])
def test_bad_limits_are_refused_before_connecting(key, value, exc):
    with pytest.raises(exc):
        Connection.create("mysqlconnector", {"port": 1, key: value})


# ---------------------------------------------------------------- a server that stops answering

# Each needs an answer from the server.
OPERATIONS = {
    "select": lambda c: Access.select(c, "SELECT 1"),
    "search": lambda c: Access.search(c, "SELECT id, street FROM address", 0, street="x"),
    "insert": lambda c: Access.insert_one(c, "INSERT INTO address(street) VALUES(%s)", ("frozen",)),
    "update many": lambda c: Access.update_many(c, "UPDATE address SET city = %s WHERE id = %s", [("a", 1)]),
    "commit": lambda c: c.commit(),
    "rollback": lambda c: c.rollback(),
    "ping without reconnect": lambda c: c.ping(reconnect=False),
}


@pytest.mark.parametrize("name", list(OPERATIONS) + ["big write"])
def test_round_trip_to_a_frozen_server_fails_within_its_limit(mariadb_server, conns, name):
    if name == "big write":
        # more than the socket buffers of both ends take, so the write itself waits; the read
        # limit is out of reach, so only the write limit can end the call
        payload = b"w" * (64 << 20)
        conn = conns(ping_interval=0, read_timeout=30)
        statement = "SELECT LENGTH(%s)"
        Access.select(conn, statement, 0, (b"w",))  # prepared now: nothing left to read later

        def op(c):
            Access.select(c, statement, 0, (payload,))
    else:
        op = OPERATIONS[name]
        conn = conns(ping_interval=0)
    other = conns(ping_interval=0)
    cid = scalar(conn, "SELECT CONNECTION_ID()")
    with mariadb_server.frozen():
        err, took = timed(lambda: op(conn))
        assert err is not None and took < LIMIT + SLACK, (err, took)
        assert err.errno != 0 and "w" * 20 not in str(err)
        # the connection is not used again as it is: the next call fails at once
        again, took = timed(lambda: scalar(conn, "SELECT 1"))
        assert again is not None and took < 0.5
    # after the thaw: the failed connection reconnects, the other one carries on, no restart
    conn.ping()
    assert scalar(conn, "SELECT CONNECTION_ID()") != cid
    assert scalar(conn, "SELECT @@autocommit") == 0
    assert scalar(other, "SELECT 2") == 2


def test_frozen_server_holds_neither_other_threads_nor_other_connections(mariadb_server, conns):
    frozen = [conns() for _ in range(4)]
    ticks = []
    outcome = {}

    def call(i, c):
        outcome[i] = timed(lambda: Access.select(c, "SELECT %s", 0, (i,)))

    def tick(until):
        while time.monotonic() < until:
            ticks.append(time.monotonic())
            time.sleep(0.01)

    with mariadb_server.frozen():
        started = time.monotonic()
        threads = [threading.Thread(target=call, args=(i, c)) for i, c in enumerate(frozen)]
        threads.append(threading.Thread(target=tick, args=(started + LIMIT,)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(LIMIT + SLACK + 5)
        took = time.monotonic() - started
    assert not any(t.is_alive() for t in threads)
    # the four waits ran side by side, not one after another, and Python kept running meanwhile
    assert took < LIMIT + SLACK
    assert all(isinstance(err, Error) for err, _ in outcome.values()) and len(outcome) == 4
    assert len(ticks) > 20
    for i, c in enumerate(frozen):
        c.ping()
        assert scalar(c, "SELECT %s", (i,)) == i


# ---------------------------------------------------------------- ping and its interval

@pytest.mark.parametrize("interval, answers_at_once", [(30, True), (0.5, True), (0, False)])
def test_ping_trusts_a_recent_round_trip(mariadb_server, conns, interval, answers_at_once):
    conn = conns(ping_interval=interval)
    scalar(conn, "SELECT 1")
    with mariadb_server.frozen():
        # a frozen server answers nothing: a ping that returns made no round trip
        err, took = timed(lambda: conn.ping(reconnect=False))
    if answers_at_once:
        assert err is None and took < 0.1
    else:
        assert err is not None and LIMIT - 0.2 < took < LIMIT + SLACK


def test_trust_ends_with_the_interval(mariadb_server, conns):
    conn = conns(ping_interval=0.3)
    scalar(conn, "SELECT 1")
    time.sleep(0.4)
    with mariadb_server.frozen():
        err, took = timed(lambda: conn.ping(reconnect=False))
    assert err is not None and took < LIMIT + SLACK


@pytest.mark.parametrize("bad", ["SELEC 1", "SELECT no_such_column FROM address"])
def test_server_error_ends_the_trust(mariadb_server, conns, bad):
    conn = conns(ping_interval=30)
    scalar(conn, "SELECT 1")
    with pytest.raises(Error) as info:
        Access.select(conn, bad)
    assert 1000 <= info.value.errno < 2000  # the server's own error
    with mariadb_server.frozen():
        err, took = timed(lambda: conn.ping(reconnect=False))  # asks the server again
    assert err is not None and LIMIT - 0.2 < took < LIMIT + SLACK


def test_server_error_keeps_the_connection_and_its_transaction(conns, sql):
    conn = conns(ping_interval=30)
    cid = scalar(conn, "SELECT CONNECTION_ID()")
    Access.insert_one(conn, "INSERT INTO address(id, street) VALUES(%s, %s)", (7, "first"))
    with pytest.raises(Error) as info:
        Access.insert_one(conn, "INSERT INTO address(id, street) VALUES(%s, %s)", (7, "twice"))
    assert info.value.errno == 1062
    conn.ping()
    assert scalar(conn, "SELECT CONNECTION_ID()") == cid
    conn.commit()  # the transaction outlived the duplicate key
    assert sql("SELECT id, street FROM address") == [{"id": 7, "street": "first"}]


@pytest.mark.parametrize("interval, failures", [(60, 1), (0, 0)])
def test_restart_within_the_interval_costs_at_most_one_call(mariadb_server, conns, interval, failures):
    conn = conns(ping_interval=interval, connect_timeout=5)
    cid = scalar(conn, "SELECT CONNECTION_ID()")
    mariadb_server.stop()
    mariadb_server.start()
    seen = 0
    for _ in range(3):
        conn.ping()
        try:
            assert scalar(conn, "SELECT 1") == 1
        except Error:
            seen += 1
    assert seen == failures
    assert scalar(conn, "SELECT @@autocommit") == 0 and scalar(conn, "SELECT CONNECTION_ID()") != cid
