"""MySQL session storage when MariaDB stops answering (frozen with SIGSTOP) or restarts under
it: calls end with pondrel's error within the connection's limits (one limit per call, however
many idle connections the pool holds), a connection whose round trip failed never goes back to
the pool, and everything works again soon after without a restart of anything but the
database."""
import threading
import time

import pytest

from corvane.session.storage import mysql
from pondrel.Connection import Error as DbError
from services.answering import answering_again  # noqa: F401

pytestmark = pytest.mark.usefixtures("answering_again")

LIMIT = 1      # seconds: read, write and connect limits of the storage's connections
SLACK = 1.0    # what a call may take beyond its limit


def limited_store(db_config, **settings):
    cfg = dict(db_config, read_timeout=LIMIT, write_timeout=LIMIT, connect_timeout=LIMIT)
    cfg.update(settings)
    return mysql.MySQLSessionStorage(cfg)


def started_session(store):
    token = store.generate_session_id()
    store.start_session(token, None, "127.0.0.1", "tcp", "1")
    return token


def drain(store):
    while not store._pool.empty():
        store._pool.get_nowait().close()


def warm(store, idle):
    """`idle` connections in the pool, each used once."""
    held = [store._conn() for _ in range(idle)]
    for conn in held:
        conn.close()
    assert store._pool.qsize() == idle


def served_again(call, within):
    """Seconds until `call()` succeeds, trying again every 20 ms for at most `within` seconds."""
    started = time.monotonic()
    while True:
        try:
            call()
            return time.monotonic() - started
        except DbError:
            if time.monotonic() - started > within:
                raise
            time.sleep(0.02)


@pytest.mark.parametrize("idle, quiet", [
    (1, False),   # trusted within ping_interval: lent without a ping, its statement runs out of time
    (5, True),    # the default pool size, all stale: the first ping runs out of time
])
def test_frozen_database_costs_one_limit_and_drops_the_connections(mariadb_server, db_config, idle, quiet):
    interval = 0.3
    store = limited_store(db_config, ping_interval=interval)
    token = started_session(store)
    warm(store, idle)
    before = list(store._pool.queue)
    if quiet:
        time.sleep(interval + 0.1)
    try:
        with mariadb_server.frozen():
            started = time.monotonic()
            with pytest.raises(DbError):
                store.get_session(token)
            # one limit, not one per idle connection: the other idle connections, their
            # reconnects and the new connection fail at once
            assert time.monotonic() - started < LIMIT + SLACK
            assert store._pool.qsize() == 0 and all("closed" in repr(c) for c in before)
            for _ in range(3):
                started = time.monotonic()
                with pytest.raises(DbError, match="did not answer recently"):
                    store.get_session(token)
                assert time.monotonic() - started < 0.5
        # served again once the server has been asked again (at most ping_interval later)
        assert served_again(lambda: store.get_session(token), 1.0) < interval + 0.5
        assert store.get_session(token)["cookie_id"] == token
        assert not set(map(id, store._pool.queue)) & set(map(id, before))
    finally:
        drain(store)


def test_frozen_database_under_load(mariadb_server, db_config):
    store = limited_store(db_config)
    token = started_session(store)
    calls = []     # (thread, started, seconds, error or None)
    ticks = []
    stop = threading.Event()

    def work(n):
        while not stop.is_set():
            started = time.monotonic()
            try:
                assert store.get_session(token)["cookie_id"] == token
                error = None
            except Exception as e:  # judged below
                error = e
            calls.append((n, started, time.monotonic() - started, error))

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)] + [threading.Thread(target=tick)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.3)
        with mariadb_server.frozen():
            frozen_at = time.monotonic()
            time.sleep(3 * LIMIT)
            thawed_at = time.monotonic()
        time.sleep(LIMIT + SLACK + 0.5)
    finally:
        stop.set()
        for t in threads:
            t.join(10)
    assert not any(t.is_alive() for t in threads)
    try:
        failed = [c for c in calls if c[3] is not None]
        assert failed, "the freeze went unnoticed"
        assert all(isinstance(c[3], DbError) for c in failed), {type(c[3]) for c in failed}
        # no call waited for the thaw: each ended within the limit (plus some slack)
        assert max(c[2] for c in calls) < LIMIT + SLACK
        assert all(frozen_at - 0.1 <= c[1] + c[2] for c in failed)
        # Python went on running throughout the freeze
        assert len([t for t in ticks if frozen_at <= t <= thawed_at]) > 50
        # every thread is served again soon after the thaw, and no failure comes after that
        for n in range(4):
            mine = [c for c in calls if c[0] == n and c[1] > thawed_at + LIMIT + SLACK]
            assert mine and all(c[3] is None for c in mine)
        assert store._pool.qsize() <= 4
    finally:
        drain(store)


@pytest.mark.parametrize("interval, least_failures, most_failures", [(60, 1, 3), (0, 0, 0)])
def test_restart_within_the_ping_interval(mariadb_server, db_config, interval, least_failures, most_failures):
    store = limited_store(db_config, ping_interval=interval, connect_timeout=5)
    token = started_session(store)
    drain(store)
    held = [store._conn() for _ in range(3)]   # three connections, idle after this
    for conn in held:
        conn.close()
    assert store._pool.qsize() == 3
    mariadb_server.stop()
    mariadb_server.start()
    outcome = []
    for _ in range(6):
        try:
            store.get_session(token)
            outcome.append("ok")
        except DbError:
            outcome.append("failed")
    try:
        # each stale connection costs at most its own call; once one call is served, all are
        failures = outcome.count("failed")
        assert least_failures <= failures <= most_failures, outcome
        assert outcome[failures:] == ["ok"] * (6 - failures), outcome
    finally:
        drain(store)
