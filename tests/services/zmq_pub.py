"""ZeroMQ publishers for the broadcast tests.

    def test_x(zmq_publisher):
        pub = zmq_publisher()                  # PUB bound on tcp://127.0.0.1:<free port>
        pub.endpoint                           # "tcp://127.0.0.1:<port>"
        pub.warm_up(lambda: got_one(), "news", "warm-up")   # bounded; repeats until it arrives
        pub.send("news", "payload")            # one publication, one frame per argument

    late = zmq_publisher(bind=False)           # port chosen, nothing listening yet
    late.start()                               # binds the same endpoint
    late.stop(); late.start()                  # an outage: same endpoint again

Frames given as text are sent as their UTF-8 bytes. Every publisher is closed at the end of the
test, with its own context.
"""
import asyncio
import inspect
import socket
import time

import pytest
import zmq

__all__ = ["Publisher", "zmq_publisher", "free_tcp_port"]


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _frames(frames):
    return [f.encode("utf-8") if isinstance(f, str) else bytes(f) for f in frames]


class Publisher:
    """One PUB socket on 127.0.0.1 with a context of its own."""

    def __init__(self, port=None, bind=True):
        self.ctx = zmq.Context()
        self.sock = None
        self.port = port or free_tcp_port()
        self.endpoint = "tcp://127.0.0.1:%d" % self.port
        if bind:
            self.start()

    @property
    def running(self):
        return self.sock is not None

    def start(self, limit=5.0):
        """Bind the endpoint; a port still held by the previous socket is retried (bounded)."""
        assert self.sock is None, "already running"
        end = time.monotonic() + limit
        while True:
            sock = self.ctx.socket(zmq.PUB)
            sock.setsockopt(zmq.LINGER, 0)
            try:
                sock.bind(self.endpoint)
                self.sock = sock
                return self
            except zmq.ZMQError as e:
                sock.close()
                if e.errno != zmq.EADDRINUSE or time.monotonic() > end:
                    raise
                time.sleep(0.02)

    def stop(self):
        """Close the socket: subscribers lose the connection and reconnect when it comes back."""
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def send(self, *frames):
        """One publication of the given frames (text as UTF-8)."""
        assert self.sock is not None, "publisher is stopped"
        self.sock.send_multipart(_frames(frames))

    def warm_up(self, arrived, *frames, limit=5.0, interval=0.05):
        """ZeroMQ's slow joiner: repeat `frames` until `arrived()` is true. Returns how many were
        sent (the caller drains the extra copies); fails after `limit` seconds."""
        end = time.monotonic() + limit
        sent = 0
        while True:
            self.send(*frames)
            sent += 1
            step_end = time.monotonic() + interval
            while time.monotonic() < step_end:
                if arrived():
                    return sent
                time.sleep(0.005)
            if time.monotonic() > end:
                raise AssertionError("no warm-up publication arrived within %.1fs" % limit)

    async def awarm_up(self, arrived, *frames, limit=5.0, interval=0.05):
        """warm_up for asyncio code: `arrived` may be a plain or a coroutine function, and is
        given `interval` seconds per attempt (it should return true once a copy arrived)."""
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        sent = 0
        while True:
            self.send(*frames)
            sent += 1
            if inspect.iscoroutinefunction(arrived):
                try:
                    ok = await asyncio.wait_for(arrived(), interval)
                except asyncio.TimeoutError:
                    ok = False
            else:
                await asyncio.sleep(interval)
                ok = arrived()
            if ok:
                return sent
            if loop.time() > end:
                raise AssertionError("no warm-up publication arrived within %.1fs" % limit)

    def close(self):
        self.stop()
        self.ctx.term()


@pytest.fixture
def zmq_publisher():
    """Factory of Publisher objects (keyword arguments as Publisher); all closed afterwards."""
    made = []

    def make(**kwargs):
        pub = Publisher(**kwargs)
        made.append(pub)
        return pub

    make.made = made  # the publishers of the test, for fixtures that clean up before they close
    yield make
    for pub in made:
        pub.close()
