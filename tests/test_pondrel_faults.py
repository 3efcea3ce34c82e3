"""pondrel against a MariaDB that stops answering (frozen with SIGSTOP) or restarts: every round
trip ends within its read or write limit, a connection whose round trip failed is not used again
until it reconnects, and ping trusts a round trip that went well within `ping_interval`. Once a
round trip or a connect ran out of time, every other connection to that server fails at once
until the server, asked again at most once per `ping_interval`, answers."""
import threading
import time

import pytest

from pondrel.Access import Access
from pondrel.Connection import Connection, Error
from services.answering import answering_again  # noqa: F401

pytestmark = pytest.mark.usefixtures("answering_again")

LIMIT = 1      # seconds: read, write and connect limits of the connections under test
SLACK = 1.0    # what a call may take beyond its limit
AT_ONCE = 0.3  # what a call that does not wait for the server may take
UNANSWERED = "did not answer recently"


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
    time.sleep(0.5)  # the server is asked again once ping_interval has passed since the time-outs
    for i, c in enumerate(frozen):
        c.ping()
        assert scalar(c, "SELECT %s", (i,)) == i


# ---------------------------------------------------------------- one time-out speaks for the server

# What a second connection asks while the server is marked; each would need an answer.
SECOND = {
    "select": lambda c, cfg: Access.select(c, "SELECT 1"),
    "insert": lambda c, cfg: Access.insert_one(c, "INSERT INTO address(street) VALUES(%s)", ("frozen",)),
    "commit": lambda c, cfg: c.commit(),
    "ping without reconnect": lambda c, cfg: c.ping(reconnect=False),
    "ping and reconnect": lambda c, cfg: c.ping(reconnect=True, attempts=3),
    "new connection": lambda c, cfg: Connection.create("mysqlconnector", cfg),
}


@pytest.mark.parametrize("name", list(SECOND))
def test_after_a_time_out_other_connections_fail_at_once(mariadb_server, db_config, conns, name):
    first, second = conns(ping_interval=5), conns(ping_interval=5)
    # a server error is an answer: it ends the second connection's trust (its ping asks the
    # server) and leaves the server unmarked
    with pytest.raises(Error):
        Access.select(second, "SELEC 1")
    assert scalar(first, "SELECT 1") == 1
    cfg = dict(db_config, read_timeout=LIMIT, write_timeout=LIMIT, connect_timeout=LIMIT, ping_interval=5)
    with mariadb_server.frozen():
        err, took = timed(lambda: Access.select(first, "SELECT 2"))
        assert err is not None and LIMIT - 0.2 < took < LIMIT + SLACK
        err, took = timed(lambda: SECOND[name](second, cfg))
        assert isinstance(err, Error) and took < AT_ONCE, (err, took)
        assert UNANSWERED in str(err) and f":{mariadb_server.port} " in str(err)


def test_the_server_is_asked_again_once_per_interval(mariadb_server, conns):
    interval = 1.5
    first, second = conns(ping_interval=interval), conns(ping_interval=interval)
    with mariadb_server.frozen():
        err, _ = timed(lambda: Access.select(first, "SELECT 1"))
        marked = time.monotonic()
        assert err is not None and UNANSWERED not in str(err)
    # answering again, but not asked again before the interval has passed
    err, took = timed(lambda: scalar(second, "SELECT 2"))
    assert UNANSWERED in str(err) and took < AT_ONCE
    time.sleep(max(0.0, marked + interval - time.monotonic()))
    err, took = timed(lambda: scalar(second, "SELECT 2"))
    assert err is None and took < AT_ONCE
    first.ping()
    assert scalar(first, "SELECT 3") == 3


def test_asked_while_still_frozen_the_server_is_served_as_soon_as_it_answers(mariadb_server, conns):
    interval = 0.5
    first, second = conns(ping_interval=interval), conns(ping_interval=interval)
    with mariadb_server.frozen():
        timed(lambda: Access.select(first, "SELECT 1"))
        time.sleep(interval)
        # due to be asked again: the caller waits a moment for the answer, not its limits
        err, took = timed(lambda: scalar(second, "SELECT 2"))
        assert UNANSWERED in str(err) and took < 0.5
    thawed = time.monotonic()
    # the question still under way is answered now: no wait for the next interval
    while True:
        err, took = timed(lambda: scalar(second, "SELECT 2"))
        if err is None or time.monotonic() - thawed > interval:
            break
        time.sleep(0.02)
    assert err is None and time.monotonic() - thawed < interval


@pytest.mark.parametrize("failure", ["server error", "duplicate key", "lost on restart", "refused"])
def test_failures_that_are_not_time_outs_leave_the_server_unmarked(mariadb_server, db_config, conns, failure):
    first = conns(ping_interval=0)
    cfg = dict(db_config, read_timeout=LIMIT, write_timeout=LIMIT, connect_timeout=LIMIT)
    if failure == "server error":
        with pytest.raises(Error):
            Access.select(first, "SELECT no_such_column FROM address")
    elif failure == "duplicate key":
        Access.insert_one(first, "INSERT INTO address(id, street) VALUES(%s, %s)", (3, "a"))
        with pytest.raises(Error):
            Access.insert_one(first, "INSERT INTO address(id, street) VALUES(%s, %s)", (3, "b"))
    elif failure == "lost on restart":
        mariadb_server.stop()
        mariadb_server.start()
        with pytest.raises(Error):
            scalar(first, "SELECT 1")
    else:
        mariadb_server.stop()
        try:
            with pytest.raises(Error):
                Connection.create("mysqlconnector", cfg)
        finally:
            mariadb_server.start()
    # a new connection and its round trips go to the server at once
    second = conns(ping_interval=0)
    assert scalar(second, "SELECT 4") == 4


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
