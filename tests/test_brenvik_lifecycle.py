"""The broadcast factory over the life of its connections, end to end: follows that arrive after
their connection is gone, connections released once they have closed, and Ctrl-C with live keys.
A real server (tests/apps/broadcast_app.py) in a subprocess, real ZeroMQ publishers, websockets
clients."""
import asyncio
import json
import os
import signal
import time

import pytest

from services.server import ServerProcess
from test_brenvik_e2e import APP, Peer, drop, run, until, warm


class App(ServerProcess):
    """The broadcast app; with `leave_on_close` its connections unsubscribe in onClose."""

    def __init__(self, tmp_path, leave_on_close=False, level="INFO"):
        argv = [APP, "{port}", level] + (["--leave-on-close"] if leave_on_close else [])
        super().__init__(tmp_path, "lifecycle", argv, cwd=tmp_path)

    def usage(self):
        """(threads, open descriptors) of the server process."""
        pid = self.proc.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    async def settle(self, expected, limit=10.0):
        """Wait (bounded) until the server's threads and descriptors are `expected`."""
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while self.usage() != expected:
            assert loop.time() < end, "server holds %s, expected %s" % (self.usage(), expected)
            await asyncio.sleep(0.05)

    def stopped(self, limit):
        """Has the process exited within `limit` seconds?"""
        end = time.monotonic() + limit
        while self.proc.poll() is None and time.monotonic() < end:
            time.sleep(0.02)
        return self.proc.poll() is not None


@pytest.fixture
def app(tmp_path, request):
    s = App(tmp_path, **getattr(request, "param", {}))
    yield s
    assert s.stop() == 0, s.log()


async def send_call(peer, name, **args):
    """Send a call without waiting for its reply."""
    peer.calls += 1
    await peer.ws.send(json.dumps({"funcName": name, "args": args, "callId": peer.calls}))


# ------------------------------------------------------------------------------------------------
# follows of a connection that is gone
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("app", [{"leave_on_close": True}], indirect=True)
@pytest.mark.parametrize("leaving", ["reset", "close-frame"])
def test_follows_queued_when_a_connection_goes_leave_no_key_behind(app, zmq_publisher, leaving):
    """Connections queue follows on the worker pool and go at once, with an RST or a close frame:
    follows that run after the connection's onClose are refused, so every key is torn down and
    the server is back to its threads and descriptors."""
    pub = zmq_publisher()  # never publishes on the followed topics

    async def go():
        # the worker pool starts its threads as calls wait for one: all of them, before the baseline
        holder = await Peer.connect(app.url)
        await asyncio.gather(*[holder.call("Relay.hold", seconds=0.2) for _ in range(20)])
        await holder.close()
        await asyncio.sleep(0.3)
        idle = app.usage()

        for round_ in range(2):
            peers = [await Peer.connect(app.url) for _ in range(5)]
            for n, p in enumerate(peers):
                for i in range(40):
                    topic = "r%d-c%d-t%d" % (round_, n, i)
                    await send_call(p, "Relay.subscribe_from_pool", address=pub.endpoint, topic=topic)
            await asyncio.sleep(0.05)  # the server has read the follows and works on them
            for p in peers:
                if leaving == "reset":
                    drop(p, reset=True)
                else:
                    await p.ws.close()
        await app.settle(idle)

        check = await Peer.connect(app.url)
        state = await check.call("Relay.state")
        assert state["live"] == [] and state["counts"] == {} and state["threads"] == []
        assert set(state["clients"].values()) <= {0}
        # and the server goes on relaying
        await check.call("Relay.subscribe", address=pub.endpoint, topic="live")
        await warm(pub, "live", check)
        pub.send("live-after")
        await until(lambda: check.data() == ["live-after"])
        await check.close()

    run(go(), limit=90)


# ------------------------------------------------------------------------------------------------
# connections are released once they have closed
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("app, leaving", [
    ({}, "unfollow"),                         # the application never unsubscribes on close
    ({"leave_on_close": True}, "unfollow"),
    ({"leave_on_close": True}, "close"),      # onClose takes the connection off its keys
], indirect=["app"], ids=["unfollow", "unfollow-leave-on-close", "close-leave-on-close"])
def test_connections_that_followed_and_closed_are_released(app, zmq_publisher, leaving):
    pub = zmq_publisher()

    async def census():
        peer = await Peer.connect(app.url)
        counted = await peer.call("Relay.census")
        await peer.close()
        return counted

    async def one(i):
        peer = await Peer.connect(app.url)
        topic = "t%d" % (i % 7)
        assert await peer.call("Relay.subscribe", address=pub.endpoint, topic=topic) >= 1
        if leaving == "unfollow":
            assert await peer.call("Relay.unsubscribe", address=pub.endpoint, topic=topic) == []
        await peer.close()

    async def go():
        before = await census()
        for batch in range(5):
            await asyncio.gather(*[one(batch * 20 + i) for i in range(20)])
        loop = asyncio.get_running_loop()
        end = loop.time() + 10
        while (now := await census())["connections"] != before["connections"]:
            assert loop.time() < end, "live connection objects %s, before %s" % (now, before)
            await asyncio.sleep(0.1)
        assert now["entries"] == before["entries"] == 0

    run(go())


# ------------------------------------------------------------------------------------------------
# Ctrl-C
# ------------------------------------------------------------------------------------------------

SHUTDOWN = ["INFO:root:Server shutdown initiated...", "INFO:root:Server shutdown complete."]


def shut_down_in_order(log):
    at = [log.find(line) for line in SHUTDOWN]
    return -1 not in at and at == sorted(at)


def test_sigint_that_lands_in_the_relay_poll_shuts_the_server_down(app, zmq_publisher):
    pub = zmq_publisher()

    async def go():
        peer = await Peer.connect(app.url)
        await peer.call("Relay.subscribe", address=pub.endpoint, topic="T")
        await send_call(peer, "Relay.interrupt_next_poll")
        await asyncio.sleep(0.1)

    run(go())
    assert app.stopped(10), "the server swallowed the interrupt"
    assert app.proc.returncode == 0 and shut_down_in_order(app.log()), app.log()


def test_every_sigint_stops_a_server_with_live_keys_and_traffic(tmp_path, zmq_publisher):
    """Ctrl-C lands wherever the server happens to be, the relay loop's poll included (often, with
    many keys and publications flowing): every one shuts the server down."""
    pub = zmq_publisher()
    runs, keys = 10, 100

    async def serve_until_interrupted(app):
        peer = await Peer.connect(app.url)
        for i in range(keys):
            await send_call(peer, "Relay.subscribe", address=pub.endpoint, topic="k%03d" % i)
        await until(lambda: len(peer.replies) == keys, 30, "every subscription answered")
        assert all("error" not in r for r in peer.replies.values())
        loop = asyncio.get_running_loop()
        end = loop.time() + 0.3 + 0.2 * (app.port % 5)  # a different moment each run
        n = 0
        while loop.time() < end:
            for _ in range(keys):
                pub.send("k%03d|%d" % (n % keys, n))
                n += 1
            await asyncio.sleep(0.01)
        app.proc.send_signal(signal.SIGINT)
        while app.proc.poll() is None and loop.time() < end + 10:
            pub.send("k%03d|%d" % (n % keys, n))  # traffic goes on until the server is gone
            n += 1
            await asyncio.sleep(0.001)

    outcomes = []
    for _ in range(runs):
        app = App(tmp_path, level="WARNING")
        try:
            run(serve_until_interrupted(app))
        finally:
            stopped = app.stopped(0)
            if not stopped:
                app.proc.kill()
            app.proc.wait()
        outcomes.append((stopped, app.proc.returncode))
    assert outcomes == [(True, 0)] * runs
