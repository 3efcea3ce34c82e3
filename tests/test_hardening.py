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


# ---- binary frames the msgpack library refuses ----------------------------------------------

DROPPED = ("WARNING", "Unexpected binary frame (no pending upload, not msgpack); dropping")
LIMIT = 1024  # the most arrays and maps the library keeps open at once

# one-item container headers: fixarray, array16, array32, fixmap, map16, map32 (a text key or a
# bytes key before the value)
OPENERS = [b"\x91", b"\xdc\x00\x01", b"\xdd\x00\x00\x00\x01",
           b"\x81\xa1k", b"\xde\x00\x01\xc4\x00", b"\xdf\x00\x00\x00\x01\xa0"]


def nest(depth, inner=b"\x07", openers=(b"\x91",)):
    return b"".join(openers[i % len(openers)] for i in range(depth)) + inner


class LibrarySpy:
    """Stands in for the library's unpackb (under both of its names, so the connection still
    knows it for the library's own) and records the frames it is handed."""

    def __init__(self, monkeypatch):
        import msgpack
        import msgpack._cmsgpack as ext
        self.real = ext.unpackb
        self.frames = []
        monkeypatch.setattr(msgpack, "unpackb", self)
        monkeypatch.setattr(ext, "unpackb", self)

    def __call__(self, packed):
        self.frames.append(packed)
        return self.real(packed)


def library_refuses(frame):
    import msgpack
    try:
        msgpack.unpackb(frame)
    except Exception as e:
        return type(e)
    return None


async def outcome(frame, caplog, conn=None):
    """What the connection logs and sends for one binary frame."""
    conn = conn or make_conn()
    caplog.clear()
    await conn.onMessage(frame, True)
    return records(caplog), conn.sent


REFUSED = [
    # (frame, the library's refusal)
    (nest(LIMIT + 1), "StackError"),
    (nest(LIMIT, b"\x90"), "StackError"),  # an empty array counts as a level
    (nest(LIMIT, b"\x80"), "StackError"),
    (nest(LIMIT, b"\xdd\x00\x00\x00\x00"), "StackError"),
    (nest(LIMIT + 1, openers=OPENERS), "StackError"),
    (nest(LIMIT + 1, openers=OPENERS[3:]), "StackError"),
    (nest(LIMIT + 5, b""), "StackError"),  # too deep before it is cut short
    (b"\x81" + nest(LIMIT) + b"\x01", "StackError"),  # nested inside a map key
    (b"\x81\x01" + nest(LIMIT), "StackError"),  # an int key is refused only after its value
    (b"\x92\xa1\xff" + nest(LIMIT), "UnicodeDecodeError"),  # an earlier refusal comes first
    (nest(300, b""), "ValueError"),  # cut short
    (b"\xdc\x01\x00" * 300, "ValueError"),  # wide arrays cut short
    (nest(10, b"\xc1"), "FormatError"),
    (nest(10, b"\xa2\xed\xa0"), "UnicodeDecodeError"),  # a sequence cut off by the end of the text
    (nest(10, b"\xa3\xed\xa0\x80"), "UnicodeDecodeError"),  # a surrogate
    (nest(10, b"\xa2\xc0\x80"), "UnicodeDecodeError"),  # an overlong form
    (nest(10, b"\xa4\xf4\x90\x80\x80"), "UnicodeDecodeError"),  # above U+10FFFF
    (nest(10, b"\x81\x01\x01"), "ValueError"),  # map keys are text or bytes
    (nest(10, b"\x81\x91\xa0\x01"), "ValueError"),
    (nest(10, b"\xd4\xfe\x00"), "ValueError"),  # negative extension codes but the timestamp
    (nest(10, b"\xc7\x05\xff" + b"\x00" * 5), "ValueError"),  # timestamps of 4, 8 or 12 bytes
    (nest(10, b"\xd7\xff" + (10 ** 9 << 34).to_bytes(8, "big")), "ValueError"),
    (nest(10, b"\xc7\x0c\xff" + (10 ** 9).to_bytes(4, "big") + b"\x00" * 8), "ValueError"),
    (nest(3) + b"\x07", "ExtraData"),
    (b"", "ValueError"),
]


@pytest.mark.parametrize("frame, refusal", REFUSED)
@asynctest
async def test_refused_frames_are_answered_as_the_library_refusal_is(monkeypatch, caplog, frame, refusal):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert library_refuses(frame).__name__ == refusal
    # as answered when the library itself decides: a decoder that is not the library's own
    # unpackb gets every frame
    with monkeypatch.context() as m:
        import msgpack
        real = msgpack.unpackb
        handed = []
        m.setattr(msgpack, "unpackb", lambda packed: handed.append(packed) or real(packed))
        decided = await outcome(frame, caplog)
        assert handed == [frame]
    spy = LibrarySpy(monkeypatch)
    assert await outcome(frame, caplog) == decided
    assert decided[0][-1] == DROPPED and decided[1] == []
    assert spy.frames == []


ACCEPTED = [
    nest(LIMIT),
    nest(LIMIT - 1, b"\x90"),
    nest(LIMIT - 1, b"\x80"),
    nest(LIMIT, openers=OPENERS),
    nest(LIMIT - 1, b"\x81\xc4\x00\x07", openers=OPENERS[::-1]),
    nest(LIMIT, b"\xd9\x10" + "\u0451".encode() * 8),  # a text whose bytes look like headers
    nest(LIMIT, b"\xc5\x08\x00" + b"\x91" * 2048),  # bytes: the payload is skipped
    nest(LIMIT, b"\xc7\x10\x05" + b"\x91" * 16),  # an extension
    nest(LIMIT, b"\xd8\x7f" + b"\x9f" * 16),
    nest(LIMIT - 1, b"\x93\xd6\xff\x00\x00\x00\x01\xd7\xff" + ((10 ** 9 - 1) << 34).to_bytes(8, "big")
         + b"\xc7\x0c\xff" + (10 ** 9 - 1).to_bytes(4, "big") + b"\xff" * 8),  # timestamps
    nest(10, b"\xa4\xf4\x8f\xbf\xbf"),  # U+10FFFF
    nest(10, b"\x82\xa0\x01\xc4\x01k\x02"),  # text and bytes keys
    b"\xdc\x00\x03\x01\x02\x03",
    b"\xcb" + b"\x91" * 8,
]


@pytest.mark.parametrize("frame", ACCEPTED)
@asynctest
async def test_frames_the_library_accepts_still_go_to_it(monkeypatch, caplog, frame):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    assert library_refuses(frame) is None
    spy = LibrarySpy(monkeypatch)
    logged, sent = await outcome(frame, caplog)
    assert spy.frames == [frame]
    assert logged == [("DEBUG", "Binary message received: %d bytes" % len(frame))] and sent == []


def depth_of(x):
    d = 0
    while isinstance(x, (list, dict)):
        x = x[0] if isinstance(x, list) else next(iter(x.values()))
        d += 1
    return d, x


@pytest.mark.parametrize("depth, answered", [(LIMIT - 2, True), (LIMIT - 1, False)])
@asynctest
async def test_call_nested_at_the_limit_runs_and_one_deeper_is_dropped(caplog, depth, answered):
    # the call map and its args map are two of the levels
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    conn = make_conn()
    got = []

    async def measure(x):
        got.append(depth_of(x))
        return got[-1][0]

    conn.registerPythonFunctionForRPC("measure", measure)
    frame = b"\x83\xa8funcName\xa7measure\xa6callId\x05\xa4args\x81\xa1x" + nest(depth, openers=OPENERS)
    logged, sent = await outcome(frame, caplog, conn)
    if answered:
        assert got == [(depth, 7)]
        assert conn.messages() == [{"funcName": "measure", "callId": 5, "return": depth}]
    else:
        assert got == [] and sent == [] and logged[-1] == DROPPED


def test_a_replaced_decoder_decides_for_itself(monkeypatch):
    import msgpack
    monkeypatch.setattr(msgpack, "unpackb", lambda packed: ["decoded"])

    @asynctest
    async def run():
        conn = make_conn()
        await conn.onMessage(nest(LIMIT + 1), True)
        return conn.sent

    assert run() == []  # not a map: ignored, not dropped with a warning


@pytest.mark.parametrize("frame, count", [
    (nest(2000, b""), 1000),  # 2 KB frames far too deep (80 KB each when handed to the library)
    (nest(LIMIT + 1, openers=OPENERS), 1000),
    (b"\xdc\x01\x00" * 300, 100),  # wide arrays cut short (600 KB each)
])
@asynctest
async def test_refused_frames_leave_memory_flat(caplog, frame, count):
    import gc
    import tracemalloc
    caplog.set_level(logging.ERROR, logger=LOGGER)
    conn = make_conn()
    await conn.onMessage(frame, True)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(count):
            await conn.onMessage(frame, True)
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    assert grown < 4 * 2 ** 20


def random_frames(seed, count):
    """Packed values of every msgpack type, frames nested around the limit, then some of them
    cut short, with a byte changed, added or removed, or bytes added at the end."""
    import random

    import msgpack
    rng = random.Random(seed)

    def scalar():
        return rng.choice([
            None, True, False, rng.randrange(-2 ** 63, 2 ** 64), rng.random(), 2 ** rng.randrange(64),
            "ab\u00e9\u0451\U0001f600"[:rng.randrange(6)], "x" * rng.randrange(40), b"\x91" * rng.randrange(300),
            msgpack.ExtType(rng.randrange(128), b"\x91" * rng.randrange(20)),
            msgpack.Timestamp(rng.randrange(-2 ** 40, 2 ** 40), rng.randrange(10 ** 9)),
        ])

    def value(depth):
        if depth <= 0 or rng.random() < 0.3:
            return scalar()
        if rng.random() < 0.5:
            return [value(depth - 1) for _ in range(rng.randrange(4))]
        keys = ["a", "b", "\u00e9", b"z"] + ([1, None, 2.5] if rng.random() < 0.1 else [])
        return {rng.choice(keys): value(depth - 1) for _ in range(rng.randrange(4))}

    for _ in range(count):
        r = rng.random()
        if r < 0.05:
            yield bytes(rng.randrange(256) for _ in range(rng.randrange(12)))
            continue
        if r < 0.2:
            frame = nest(rng.randrange(LIMIT - 4, LIMIT + 3), msgpack.packb(value(2)),
                         [rng.choice(OPENERS) for _ in range(7)])
        else:
            frame = msgpack.packb(value(rng.randrange(6)))
        frame = bytearray(frame)
        for _ in range(rng.choice([0, 0, 1, 1, 2, 3])):
            at = rng.randrange(len(frame) + 1)
            change = rng.randrange(5)
            if change == 0:
                del frame[at:]
            elif change == 1 and at < len(frame):
                frame[at] = rng.randrange(256)
            elif change == 2:
                frame.insert(at, rng.randrange(256))
            elif change == 3 and at < len(frame):
                del frame[at]
            else:
                frame += bytes([rng.randrange(256)])
        yield bytes(frame)


@asynctest
async def test_only_frames_the_library_refuses_are_kept_from_it(monkeypatch, caplog):
    caplog.set_level(logging.ERROR, logger=LOGGER)
    conn = make_conn()
    spy = LibrarySpy(monkeypatch)
    mismatched, kinds = [], set()
    for frame in random_frames(seed=15, count=4000):
        refused = library_refuses(frame)
        kinds.add(refused)
        spy.frames.clear()
        await conn.onMessage(frame, True)
        if (refused is None) != bool(spy.frames):
            mismatched.append((frame[:40], len(frame), refused))
    assert mismatched == []
    assert {None, msgpack_error("StackError"), msgpack_error("ExtraData"), UnicodeDecodeError, ValueError} <= kinds


def msgpack_error(name):
    import msgpack
    return getattr(msgpack, name)
