"""zpipe(ctx): a connected pair of in-process sockets of one context."""
import threading

import pytest
import zmq

from corvane.websocket.zhelpers import zpipe


@pytest.fixture
def ctx():
    c = zmq.Context()
    yield c
    c.destroy(linger=0)


def recv_all(sock, limit_ms=2000):
    assert sock.poll(limit_ms), "nothing arrived"
    return sock.recv_multipart()


def test_pair_of_the_given_context_connected_both_ways(ctx):
    pair = zpipe(ctx)
    assert isinstance(pair, tuple) and len(pair) == 2
    a, b = pair
    for s in (a, b):
        assert s.context is ctx
        assert s.type == zmq.PAIR
        assert s.getsockopt(zmq.LINGER) == 0
    assert a.getsockopt_string(zmq.LAST_ENDPOINT).startswith("inproc://")
    b.send(b"to a")
    assert recv_all(a) == [b"to a"]
    a.send(b"to b")
    assert recv_all(b) == [b"to b"]


@pytest.mark.parametrize("frames", [[b"one"], [b"topic", b"payload"], [b"", b"\xff\x00", b"x" * 100000]])
def test_multipart_message_arrives_frame_by_frame_in_order(ctx, frames):
    a, b = zpipe(ctx)
    b.send_multipart(frames)
    assert a.poll(2000)
    got = []
    while True:
        got.append(a.recv())
        if not a.getsockopt(zmq.RCVMORE):
            break
    assert got == frames


def test_pairs_of_one_context_do_not_cross(ctx):
    pairs = [zpipe(ctx) for _ in range(20)]
    for i, (_, b) in enumerate(pairs):
        b.send_string("pair %d" % i)
    for i, (a, _) in enumerate(pairs):
        assert recv_all(a) == [b"pair %d" % i]
    assert len({a.getsockopt_string(zmq.LAST_ENDPOINT) for a, _ in pairs}) == 20


def test_sockets_close_and_context_terminates_without_waiting():
    c = zmq.Context()
    a, b = zpipe(c)
    b.send(b"never read")  # LINGER 0: an unread message does not hold the termination
    a.close()
    b.close()
    done = threading.Event()
    t = threading.Thread(target=lambda: (c.term(), done.set()), daemon=True)
    t.start()
    assert done.wait(5), "context termination hung"


class CountingContext:
    """A context whose n-th socket() call fails; records every socket it made."""

    def __init__(self, real, fail_at):
        self.real, self.fail_at, self.made = real, fail_at, []

    def socket(self, kind):
        if len(self.made) + 1 == self.fail_at:
            raise zmq.ZMQError(zmq.EMTHREAD)
        s = self.real.socket(kind)
        self.made.append(s)
        return s


def test_failure_part_way_closes_what_was_made(ctx):
    double = CountingContext(ctx, fail_at=2)
    with pytest.raises(zmq.ZMQError):
        zpipe(double)
    assert len(double.made) == 1 and double.made[0].closed


@pytest.mark.parametrize("bad, error", [(None, AttributeError), ("ctx", AttributeError)])
def test_not_a_context_is_refused(bad, error):
    with pytest.raises(error):
        zpipe(bad)


def test_terminated_context_is_refused():
    c = zmq.Context()
    c.term()
    with pytest.raises(zmq.ZMQError):
        zpipe(c)
