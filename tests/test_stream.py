"""Result streaming: recognition of streamable results, the row loop with its held-back row,
end forms, cancellation, pacing, send failures and closing of the iterator on every way out."""
import asyncio
import collections
import inspect
import logging
import re
import string

import pytest

from harness import in_loop, json_frame, make_conn, settle

MARKER = "@#$+Stream_#@$"
ID_ALPHABET = set(string.ascii_letters + string.digits)


def run(coro):
    return asyncio.run(coro)


class Tracked:
    """A generator whose production and closing are observable."""

    def __init__(self, items, conn=None):
        self.items = list(items)
        self.conn = conn
        self.sent_when_produced = []  # frames already sent when each item was produced
        self.closed = False

    def gen(self):
        try:
            for item in self.items:
                if self.conn is not None:
                    self.sent_when_produced.append(len(self.conn.sent))
                yield item
        finally:
            self.closed = True

    async def agen(self):
        try:
            for item in self.items:
                await asyncio.sleep(0)
                yield item
        finally:
            self.closed = True


async def drain(conn, iterator, call_id="c1", stream_id="SID0000001", is_async=False, name="f"):
    await conn.send_stream(name, call_id, stream_id, iterator, is_async)
    return conn.messages()


def row(i, item, sid="SID0000001", call_id="c1", name="f", total=None, last=None):
    """A row message; `total` for a tuple item (in its place), `last` the count of a last row."""
    m = {"funcName": name, "callId": call_id, "stream_item": item, "stream_index": i}
    if total is not None:
        m["stream_total"] = total
    m.update({"stream_id": sid, "streaming": "row"})
    if last is not None:
        m["stream_total"] = last  # replaced in its place, or added after `streaming`
        m["stream_last_message"] = True
    return m


def end(empty, sid="SID0000001", call_id="c1", name="f", cancelled=False):
    m = {"funcName": name, "callId": call_id, "stream_complete": True, "stream_empty": empty}
    if cancelled:
        m["stream_cancelled"] = True
    m.update({"stream_id": sid, "streaming": "end"})
    return m


def ordered(messages):
    """Messages as lists of (key, value): the key order is part of the wire format."""
    return [list(m.items()) for m in messages]


# ---------------------------------------------------------------------------------------------
# Recognition
# ---------------------------------------------------------------------------------------------


def _gen():
    yield 1


async def _agen():
    yield 1


class HasAiter:
    def __aiter__(self):
        return self


@pytest.mark.parametrize(
    "make, kind, expect_value",
    [
        (lambda g, a: g, "sync", lambda g, a: MARKER),
        (lambda g, a: a, "async", lambda g, a: MARKER),
        (lambda g, a: HasAiter(), "async-obj", lambda g, a: MARKER),
        (lambda g, a: {"rows": g, "n": 2}, "sync", lambda g, a: {"rows": MARKER, "n": 2}),
        (lambda g, a: {"n": 2, "rows": a}, "async", lambda g, a: {"n": 2, "rows": MARKER}),
        (lambda g, a: [1, g, a], "sync", lambda g, a: [1, MARKER, a]),
    ],
    ids=["generator", "async-generator", "has-aiter", "map-entry", "map-async-entry", "list-first-only"],
)
@in_loop
def test_prepare_stream_finds_the_first_streamable_in_place(make, kind, expect_value):
    conn = make_conn()
    g, a = _gen(), _agen()
    value = make(g, a)
    out, sid, iterator, is_async = conn.prepare_stream(value)
    assert out == expect_value(g, a)
    if isinstance(value, (dict, list)):
        assert out is value  # changed in place, not copied
    assert isinstance(sid, str) and len(sid) == 10 and set(sid) <= ID_ALPHABET
    assert is_async is (kind != "sync")
    if kind == "sync":
        assert iterator is g
    elif kind == "async":
        assert iterator is a
    else:
        assert isinstance(iterator, HasAiter)


@pytest.mark.parametrize(
    "make",
    [
        lambda g: 5,
        lambda g: None,
        lambda g: (g,),
        lambda g: {g},
        lambda g: {"outer": {"inner": g}},
        lambda g: [[g]],
        lambda g: iter([1, 2]),
        lambda g: "text",
    ],
    ids=["int", "none", "tuple", "set", "nested-map", "nested-list", "list-iterator", "text"],
)
@in_loop
def test_prepare_stream_leaves_other_values_alone(make):
    conn = make_conn()
    value = make(_gen())
    out, sid, iterator, is_async = conn.prepare_stream(value)
    assert out is value and sid == -1 and iterator is None and is_async is False


@in_loop
def test_stream_ids_differ_and_debug_records(caplog):
    conn = make_conn()
    with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
        _, sid1, _, _ = conn.prepare_stream(_gen())
    _, sid2, _, _ = conn.prepare_stream(_gen())
    assert sid1 != sid2
    texts = [r.getMessage() for r in caplog.records if r.name == "corvane.websocket.rpc"]
    assert texts == [
        "prepare_stream called",
        "returnValue type: <class 'generator'>",
        "Stream prepared: stream_id=%s, is_asyncio_generator=False" % sid1,
    ]


# ---------------------------------------------------------------------------------------------
# The row loop
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
def test_three_rows_last_marked_then_end(is_async):
    async def body():
        conn = make_conn()
        t = Tracked("abc", conn)
        msgs = await drain(conn, t.agen() if is_async else t.gen(), is_async=is_async)
        assert ordered(msgs) == ordered(
            [row(0, "a"), row(1, "b"), row(2, "c", last=3), end(False)]
        )
        assert t.closed
        assert conn._streaming_tasks == set()

    run(body())


def test_a_row_is_sent_only_after_the_next_item_exists():
    async def body():
        conn = make_conn()
        t = Tracked("abc", conn)
        await drain(conn, t.gen())
        # when b was produced nothing was sent yet; when c was produced only row a was
        assert t.sent_when_produced == [0, 0, 1]

    run(body())


@pytest.mark.parametrize(
    "items, expected",
    [
        ([], [end(True)]),
        (["x"], [row(0, "x", last=1), end(False)]),
        (
            [("x", 10), ("y", 10)],
            [row(0, "x", total=10), row(1, "y", total=10, last=2), end(False)],
        ),
    ],
    ids=["empty", "one-item", "tuple-totals"],
)
def test_stream_shapes(items, expected):
    async def body():
        conn = make_conn()
        msgs = await drain(conn, Tracked(items).gen())
        assert ordered(msgs) == ordered(expected)

    run(body())


def test_named_tuple_item_is_sent_whole():
    Point = collections.namedtuple("Point", "x y")

    async def body():
        conn = make_conn()
        msgs = await drain(conn, Tracked([Point(1, 2)]).gen())
        assert ordered(msgs[:1]) == ordered([row(0, [1, 2], last=1)])

    run(body())


def test_call_without_call_id_and_stream_start_through_the_reply():
    """The reply step sends the start message; rows and end carry the bare name and no id."""

    async def body():
        conn = make_conn()

        async def numbers():
            return {"rows": (i for i in range(2)), "n": 2}

        conn.registerPythonFunctionForRPC("numbers", numbers)
        await conn.onMessage(json_frame({"funcName": "numbers", "args": {}, "funcNameAttachment": "x"}), False)
        msgs = conn.messages()
        start = msgs[0]
        sid = start["stream_id"]
        assert list(start.items()) == [
            ("funcName", "numbers_x"),
            ("callId", None),
            ("return", {"rows": MARKER, "n": 2}),
            ("stream_id", sid),
            ("streaming", "start"),
        ]
        assert ordered(msgs[1:]) == ordered(
            [
                row(0, 0, sid=sid, call_id=None, name="numbers"),
                row(1, 1, sid=sid, call_id=None, name="numbers", last=2),
                end(False, sid=sid, call_id=None, name="numbers"),
            ]
        )

    run(body())


# ---------------------------------------------------------------------------------------------
# Cancellation
# ---------------------------------------------------------------------------------------------


class CancelAt:
    """A generator that records a cancel key when producing item number `at` (0-based)."""

    def __init__(self, conn, key, at, n=5):
        self.conn, self.key, self.at, self.n = conn, key, at, n
        self.closed = False

    def gen(self):
        try:
            for i in range(self.n):
                if i == self.at:
                    self.conn._cancelled_streams.add(self.key)
                yield i
        finally:
            self.closed = True


@pytest.mark.parametrize(
    "key, at, rows_sent, counted, empty",
    [
        ("SID0000001", 3, 2, 3, False),  # by stream id while rows flow: held row and item dropped
        ("c1", 3, 2, 3, False),  # by call id, same effect
        ("SID0000001", 0, 0, 0, True),  # recorded before the first item
        ("c1", 1, 0, 1, False),  # seen at the second item: no row sent, one counted
    ],
    ids=["stream-id", "call-id", "before-first", "at-second"],
)
def test_cancel(caplog, key, at, rows_sent, counted, empty):
    async def body():
        conn = make_conn()
        conn._cancelled_streams.add("unrelated")
        g = CancelAt(conn, key, at)
        with caplog.at_level(logging.INFO, logger="corvane.websocket.rpc"):
            msgs = await drain(conn, g.gen())
        assert ordered(msgs) == ordered([row(i, i) for i in range(rows_sent)] + [end(empty, cancelled=True)])
        assert g.closed
        assert conn._cancelled_streams == {"unrelated"}
        infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
        assert infos == ["Stream SID0000001 (f) cancelled after %d row(s)" % counted]

    run(body())


def test_cancel_message_from_the_client_while_an_async_stream_runs():
    async def body():
        conn = make_conn()
        produced = asyncio.Event()
        closed = []

        async def endless():
            try:
                i = 0
                while True:
                    yield i
                    i += 1
                    if i == 3:
                        produced.set()
                    await asyncio.sleep(0.001)
            finally:
                closed.append(True)

        task = asyncio.create_task(conn.send_stream("f", "c1", "SID0000001", endless(), True))
        await produced.wait()
        await conn.onMessage(json_frame({"stream_cancel": True, "stream_id": "SID0000001"}), False)
        await asyncio.wait_for(task, 1)
        msgs = conn.messages()
        assert msgs[-1] == end(False, cancelled=True)
        assert all(m["streaming"] == "row" for m in msgs[:-1])
        assert [m["stream_index"] for m in msgs[:-1]] == list(range(len(msgs) - 1))
        assert closed == [True] and conn._cancelled_streams == set()

    run(body())


def test_cancel_after_last_item_has_no_effect():
    async def body():
        conn = make_conn()

        def gen():
            yield "a"
            yield "b"
            conn._cancelled_streams.add("c1")  # after the last item was fetched

        msgs = await drain(conn, gen())
        assert ordered(msgs) == ordered([row(0, "a"), row(1, "b", last=2), end(False)])
        assert conn._cancelled_streams == set()

    run(body())


# ---------------------------------------------------------------------------------------------
# Pacing
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "items, cancel_at, pauses",
    [(["a", "b", "c"], None, 3), ([], None, 1), (["a", "b", "c"], 2, 1)],
    ids=["after-each-row", "empty-once", "none-after-cancel"],
)
def test_pause_after_each_sent_row(monkeypatch, items, cancel_at, pauses):
    async def body():
        conn = make_conn()
        conn.stream_delay_ms = 250
        slept = []
        real_sleep = asyncio.sleep

        async def fake_sleep(delay, *a, **k):
            slept.append(delay)
            await real_sleep(0)

        monkeypatch.setattr(asyncio, "sleep", fake_sleep)

        def gen():
            for i, x in enumerate(items):
                if i == cancel_at:
                    conn._cancelled_streams.add("c1")
                yield x

        await drain(conn, gen())
        assert slept == [0.25] * pauses

    run(body())


# ---------------------------------------------------------------------------------------------
# Failures: send failures end quietly; loop failures propagate; the iterator is always closed
# ---------------------------------------------------------------------------------------------


def _disconnected():
    from autobahn.exception import Disconnected

    return Disconnected("gone")


@pytest.mark.parametrize("is_async", [False, True], ids=["sync", "async"])
@pytest.mark.parametrize(
    "failure",
    ["disconnected", "other-error", "closed", "unpackable"],
)
def test_send_failure_ends_the_stream_silently(caplog, failure, is_async):
    async def body():
        conn = make_conn()
        items = ["a", "b", "c", "d"]
        if failure == "unpackable":
            items[1] = {1, 2}  # a set: the default hook refuses it
        else:
            real = conn.sendSerializedMessage
            count = [0]

            def flaky(message, isBinary=True):
                count[0] += 1
                if count[0] == 2:
                    if failure == "disconnected":
                        raise _disconnected()
                    raise RuntimeError("wire broke")
                real(message, isBinary)
                if failure == "closed":
                    conn.isOpen = lambda: False

            conn.sendSerializedMessage = flaky
        t = Tracked(items)
        with caplog.at_level(logging.DEBUG, logger="corvane.websocket.rpc"):
            await conn.send_stream("f", "c1", "SID0000001", t.agen() if is_async else t.gen(), is_async)
        msgs = conn.messages()
        assert ordered(msgs) == ordered([row(0, "a")])
        assert t.closed
        debug = [r.getMessage() for r in caplog.records if r.getMessage().startswith("send_stream error: ")]
        if failure == "other-error":
            assert debug == ["send_stream error: wire broke"]
        elif failure == "unpackable":
            assert len(debug) == 1 and "is not JSON serializable" in debug[0]
        else:
            assert debug == []

    run(body())


def test_closed_connection_before_the_last_row_sends_no_end():
    async def body():
        conn = make_conn()

        def gen():
            yield "a"
            conn.isOpen = lambda: False

        msgs = await drain(conn, gen())
        assert msgs == []

    run(body())


@pytest.mark.parametrize(
    "items, delay, exc, text",
    [
        ([("a", 1, 2)], 0, ValueError, "too many values to unpack (expected 2)"),
        ([("a",)], 0, ValueError, "not enough values to unpack (expected 2, got 1)"),
        (["a"], "x", TypeError, "unsupported operand"),
    ],
    ids=["three-tuple", "one-tuple", "bad-delay"],
)
def test_loop_failure_propagates_after_closing(items, delay, exc, text):
    async def body():
        conn = make_conn()
        conn.stream_delay_ms = delay
        t = Tracked(["ok"] + items)
        g = t.gen()
        with pytest.raises(exc, match=re.escape(text)):
            await drain(conn, g)
        assert inspect.getgeneratorstate(g) == inspect.GEN_CLOSED
        assert not any(m.get("streaming") == "end" for m in conn.messages())
        assert conn._streaming_tasks == set()

    run(body())


def test_iterator_failure_propagates_and_list_call_id_fails_the_cancel_test():
    async def body():
        conn = make_conn()

        def broken():
            yield 1
            raise KeyError("boom")

        with pytest.raises(KeyError):
            await drain(conn, broken())
        assert ordered(conn.messages()) == []  # row 0 was still held back
        with pytest.raises(TypeError, match="unhashable"):
            await drain(make_conn(), iter_gen([1]), call_id=[1])

    run(body())


def iter_gen(items):
    yield from items


class NoisyAsync:
    """An asynchronous iterator whose closing raises."""

    def __init__(self, close_exc):
        self.close_exc = close_exc
        self.aclose_calls = 0
        self.items = ["a", "b"]

    def __aiter__(self):
        return self

    async def __anext__(self):
        if not self.items:
            raise StopAsyncIteration
        return self.items.pop(0)

    async def aclose(self):
        self.aclose_calls += 1
        raise self.close_exc


@pytest.mark.parametrize("close_exc", [RuntimeError("close failed"), asyncio.CancelledError()], ids=["error", "cancel"])
def test_errors_while_closing_never_replace_the_outcome(close_exc):
    async def body():
        conn = make_conn()
        it = NoisyAsync(close_exc)
        msgs = await drain(conn, it, is_async=True)
        assert msgs[-1] == end(False) and it.aclose_calls == 1

        class NoisySync:
            def __init__(self):
                self.items = iter(["a"])

            def __iter__(self):
                return self.items

            def close(self):
                raise RuntimeError("close failed")

        conn2 = make_conn()
        assert (await drain(conn2, NoisySync()))[-1] == end(False)

    run(body())


def test_cancelled_stream_closes_async_iterator_twice_without_harm():
    """The loop closes the iterator before the cancelled end; send_stream closes it again."""

    async def body():
        conn = make_conn()
        conn._cancelled_streams.add("c1")
        it = NoisyAsync(RuntimeError("x"))
        msgs = await drain(conn, it, is_async=True)
        assert msgs == [end(True, cancelled=True)]
        assert it.aclose_calls == 2

    run(body())


# ---------------------------------------------------------------------------------------------
# Connection close
# ---------------------------------------------------------------------------------------------


def test_connection_close_cancels_the_stream_and_closes_its_generator():
    async def body():
        conn = make_conn()
        conn.stream_delay_ms = 1
        state = {"closed": False, "produced": 0}

        async def endless():
            try:
                while True:
                    state["produced"] += 1
                    yield state["produced"]
            finally:
                state["closed"] = True

        task = asyncio.create_task(conn.send_stream("f", "c1", "SID0000001", endless(), True))
        await settle(lambda: len(conn.sent) >= 3)
        assert conn._streaming_tasks == {task}
        conn.onClose(True, 1000, "bye")
        with pytest.raises(asyncio.CancelledError):
            await asyncio.wait_for(task, 1)
        sent = len(conn.sent)
        assert state["closed"]
        assert conn._streaming_tasks == set()
        await asyncio.sleep(0.01)
        assert len(conn.sent) == sent and all(m["streaming"] == "row" for m in conn.messages())

    run(body())


def test_streaming_tasks_attribute_recreated_when_missing():
    async def body():
        conn = make_conn()
        del conn._streaming_tasks
        seen = []

        def gen():
            seen.append(set(conn._streaming_tasks))
            yield 1

        await drain(conn, gen())
        assert seen == [{asyncio.current_task()}] and conn._streaming_tasks == set()

    run(body())
