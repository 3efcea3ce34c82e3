"""Connection hardening against hostile clients: the bound of the rate-limit map and binary frames
that the msgpack library would refuse."""
import logging
import time

import pytest

from harness import LOGGER, asynctest, json_frame, make_conn, records


class FakeClock:
    def __init__(self, monkeypatch, start=1000.0):
        self.now = start
        monkeypatch.setattr(time, "time", lambda: self.now)


def live_windows(conn, now):
    """Names whose window still holds a time inside the window span."""
    cutoff = now - conn._rate_limit_window
    return {name for name, w in conn._rate_limit_calls.items() if w and w[-1] >= cutoff}


class SweepProbe:
    """A window that never expires and records the map's size each time a sweep looks at it,
    so the total work of all sweeps can be read off."""

    def __init__(self, conn):
        self.conn = conn
        self.seen = []

    def __len__(self):
        self.seen.append(len(self.conn._rate_limit_calls))
        return 1

    def __getitem__(self, i):
        return float("inf")


# ---- rate-limit map -------------------------------------------------------------------------

@asynctest
async def test_new_names_in_bursts_do_not_grow_the_map(monkeypatch):
    # a client sends calls under 5,000 new names, waits two window spans, and does it again
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn.callPythonFunctionWrapper = lambda obj, loop: None  # the pool work is not the point here
    conn._rate_limit_window = 0.05
    for burst in range(4):
        names = {"b%d_%d" % (burst, i) for i in range(5000)}
        for name in names:
            await conn.onMessage(json_frame({"funcName": name, "args": {}}), False)
        assert set(conn._rate_limit_calls) == names  # earlier bursts are gone, this one is whole
        clock.now += 0.1
    assert conn.sent == []


@asynctest
async def test_steady_trickle_of_new_names_stays_within_twice_the_live_ones(monkeypatch):
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_window = 1
    for i in range(1000):  # ten spans, a hundred new names in each
        clock.now += 0.01
        assert conn._check_rate_limit("n%d" % i)
        live = live_windows(conn, clock.now)
        assert {"n%d" % j for j in range(max(0, i - 99), i + 1)} <= live
        assert len(conn._rate_limit_calls) <= 2 * len(live) + 2


@asynctest
async def test_sweeps_keep_what_refusals_need(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_window = 1
    conn._rate_limit_max_calls = 3
    assert [conn._check_rate_limit("hot") for _ in range(4)] == [True, True, True, False]
    for i in range(3000):  # sweeps of both kinds while "hot" stays at its limit
        clock.now += 0.0003
        assert conn._check_rate_limit("n%d" % i)
        if i % 500 == 0:
            assert conn._check_rate_limit("hot") is False
    assert len(conn._rate_limit_calls["hot"]) == 3
    clock.now += 0.2  # past the span of the first three times: "hot" is admitted again
    assert conn._check_rate_limit("hot") is True
    assert [m for lvl, m in records(caplog, "WARNING")] == [
        "Rate limit exceeded for function hot: 3 calls in 1s"] * 7


@pytest.mark.parametrize("step", [0.0, 0.002, 0.02])
@asynctest
async def test_sweeps_cost_a_constant_amount_per_new_window(monkeypatch, step):
    # all live (step 0), some live, each name expired before the next: the work of all sweeps
    # together stays proportional to the number of new windows
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_window = 0.01
    probe = SweepProbe(conn)
    conn._rate_limit_calls["probe"] = probe
    n = 20000
    for i in range(n):
        clock.now += step
        assert conn._check_rate_limit("n%d" % i)
    assert sum(probe.seen) <= 4 * n
    assert len(probe.seen) >= 1  # the sweeps did run


@asynctest
async def test_a_replaced_map_starts_its_own_bookkeeping(monkeypatch):
    clock = FakeClock(monkeypatch)
    conn = make_conn()
    conn._rate_limit_window = 1
    for i in range(100):
        conn._check_rate_limit("a%d" % i)
    conn._rate_limit_calls = {}
    clock.now += 5
    for i in range(10):
        conn._check_rate_limit("b%d" % i)
    assert set(conn._rate_limit_calls) == {"b%d" % i for i in range(10)}
    clock.now += 5
    conn._check_rate_limit("c")  # the new map's last sweep is more than a span old
    assert set(conn._rate_limit_calls) == {"c"}
