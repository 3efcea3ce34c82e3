"""The broadcast factory end to end: a real server started with run(..., ServerFactory=Brenvik) in
a subprocess, real ZeroMQ publishers on 127.0.0.1, and websockets clients that subscribe through
the application's RPC methods and receive the pushes."""
import asyncio
import errno
import json
import os
import socket
import struct
import time

import msgpack
import pytest
import websockets

from services.server import ServerProcess

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(HERE, "apps", "broadcast_app.py")
THREAD = "SubscriptionThread-"


class Server(ServerProcess):
    """The broadcast app on 127.0.0.1; its log (stderr) goes to a file."""

    def __init__(self, tmp_path, level="DEBUG"):
        super().__init__(tmp_path, "broadcast", [APP, "{port}", level], cwd=tmp_path)

    def wait_log(self, text, limit=5.0):
        """The log once it holds `text` (bounded: threads of the server write at their pace)."""
        end = time.monotonic() + limit
        while text not in self.log():
            assert time.monotonic() < end, "not in the server log: " + text
            time.sleep(0.02)
        return self.log()


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    s = Server(tmp_path_factory.mktemp("broadcast"))
    yield s
    assert s.stop() == 0, s.log()


class Peer:
    """One websockets client: a reader task sorts what arrives into replies (by callId) and
    pushes (in order)."""

    def __init__(self, ws):
        self.ws = ws
        self.replies = {}
        self.pushes = []
        self.calls = 0
        self.reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def connect(cls, url):
        return cls(await websockets.connect(url, compression=None))

    async def _read(self):
        try:
            async for frame in self.ws:
                assert isinstance(frame, bytes), "the server sends binary frames only"
                msg = msgpack.unpackb(frame, raw=False)
                if "callId" in msg:
                    self.replies[msg["callId"]] = msg
                else:
                    self.pushes.append(msg)
        except websockets.ConnectionClosed:
            pass

    async def call(self, name, limit=5.0, **args):
        self.calls += 1
        call_id = self.calls
        await self.ws.send(json.dumps({"funcName": name, "args": args, "callId": call_id}))
        await until(lambda: call_id in self.replies, limit, "reply to " + name)
        reply = self.replies.pop(call_id)
        assert "error" not in reply, reply
        return reply["return"]

    def data(self):
        return [p["args"]["data"] for p in self.pushes]

    async def close(self):
        await self.ws.close()
        await asyncio.wait_for(self.reader, 5)


async def until(predicate, limit=5.0, what="condition"):
    loop = asyncio.get_running_loop()
    end = loop.time() + limit
    while not predicate():
        if loop.time() > end:
            raise AssertionError(what + " not reached within %.1fs" % limit)
        await asyncio.sleep(0.005)


async def warm(pub, topic, *peers):
    """Past the slow joiner for every peer; their pushes are then emptied."""
    for p in peers:
        p.pushes.clear()
    await pub.awarm_up(lambda: all(p.pushes for p in peers), topic + "#warm")
    mark = topic + "#sync"
    pub.send(mark)
    await until(lambda: all(mark in p.data() for p in peers), what="sync marker")
    for p in peers:
        p.pushes.clear()


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


def push(data, topic, callback="onPublication"):
    return {"funcName": callback, "args": {"data": data, "topic": topic, "tick": 1}}


# ------------------------------------------------------------------------------------------------

def test_push_messages_from_a_publisher_started_after_the_subscription(server, zmq_publisher):
    pub = zmq_publisher(bind=False)

    async def go():
        peer = await Peer.connect(server.url)
        assert await peer.call("Relay.subscribe", address=pub.endpoint, topic="two_words", callback="onNews") == 1
        await asyncio.sleep(0.1)
        pub.start()  # the subscription connects when the publisher comes up
        await warm(pub, "two_words", peer)
        pub.send("two_words.today", "first", "ünï ✓")
        await until(lambda: len(peer.pushes) == 3)
        await asyncio.sleep(0.05)
        await peer.close()
        return peer.pushes

    assert run(go()) == [push(d, "words", "onNews") for d in ["two_words.today", "first", "ünï ✓"]]


def test_one_thread_and_pipe_per_key_and_teardown_when_the_last_client_leaves(server, zmq_publisher):
    pub = zmq_publisher()
    key = pub.endpoint + "_T"
    name = THREAD + pub.endpoint + "-T"

    async def go():
        one, two = await Peer.connect(server.url), await Peer.connect(server.url)
        assert await one.call("Relay.subscribe", address=pub.endpoint, topic="T", callback="first") >= 1
        await two.call("Relay.subscribe_from_pool", address=pub.endpoint, topic="T", callback="second")
        await two.call("Relay.subscribe", address=pub.endpoint, topic="T", callback="third")
        state = await one.call("Relay.state")
        assert state["threads"].count(name) == 1 and state["live"].count(key) == 1
        assert state["counts"][key] == 2 and state["clients"][key] == 2 and state["callbacks"][key] == "first"

        await warm(pub, "T", one, two)
        pub.send("T-both")
        await until(lambda: one.data() == ["T-both"] and two.data() == ["T-both"])
        assert two.pushes == [push("T-both", "T", "first")]

        assert await one.call("Relay.unsubscribe", address=pub.endpoint, topic="T") == []
        assert await two.call("Relay.leave") is True
        state = await one.call("Relay.state")
        assert key not in state["live"] and key not in state["counts"] and state["clients"][key] == 0
        assert key in state["keys"]

        # the thread ends without waiting for a publication; one sent now is dropped
        for _ in range(200):
            state = await one.call("Relay.state")
            if name not in state["threads"]:
                break
            await asyncio.sleep(0.01)
        assert name not in state["threads"]
        pub.send("T-dropped")
        await asyncio.sleep(0.05)
        assert one.data() == two.data() == ["T-both"]
        for p in (one, two):
            await p.close()

    run(go())
    server.wait_log("process_subscription thread exiting for " + key)


def test_two_keys_side_by_side(server, zmq_publisher):
    pub_a, pub_b = zmq_publisher(), zmq_publisher()

    async def go():
        left, right, both = [await Peer.connect(server.url) for _ in range(3)]
        await left.call("Relay.subscribe", address=pub_a.endpoint, topic="A")
        await right.call("Relay.subscribe", address=pub_b.endpoint, topic="B")
        await both.call("Relay.subscribe", address=pub_a.endpoint, topic="A")
        await both.call("Relay.subscribe", address=pub_b.endpoint, topic="B")
        await warm(pub_a, "A", left, both)
        await warm(pub_b, "B", right, both)
        for i in range(5):
            pub_a.send("A%d" % i)
            pub_b.send("B%d" % i)
        await until(lambda: len(both.pushes) == 10 and len(left.pushes) == 5 and len(right.pushes) == 5)
        await asyncio.sleep(0.05)
        for p in (left, right, both):
            await p.call("Relay.leave")
            await p.close()
        return left.data(), right.data(), both.data()

    left, right, both = run(go())
    assert left == ["A%d" % i for i in range(5)] and right == ["B%d" % i for i in range(5)]
    assert sorted(both) == sorted(left + right)
    assert [d for d in both if d[0] == "A"] == left  # each key's frames in publication order


def test_client_that_disconnects_while_pushes_flow(server, zmq_publisher):
    pub = zmq_publisher()
    total = 60

    async def go():
        peers = [await Peer.connect(server.url) for _ in range(3)]
        for p in peers:
            await p.call("Relay.subscribe", address=pub.endpoint, topic="D")
        await warm(pub, "D", *peers)
        for i in range(total):
            pub.send("D%d" % i)
            if i == total // 3:
                await peers[1].ws.close()  # gone without unsubscribing
            await asyncio.sleep(0.005)
        await until(lambda: len(peers[0].pushes) == total and len(peers[2].pushes) == total)
        state = await peers[0].call("Relay.state")
        for p in (peers[0], peers[2]):
            await p.call("Relay.leave")
            await p.close()
        return peers, state

    peers, state = run(go())
    assert peers[0].data() == peers[2].data() == ["D%d" % i for i in range(total)]
    assert state["clients"][pub.endpoint + "_D"] == 3, "a closed connection stays subscribed"
    server.wait_log("DEBUG:root:Attempt to send on a closed protocol: Disconnected: ")


def test_bad_frames_and_malformed_endpoint_leave_the_server_relaying(server, zmq_publisher):
    pub = zmq_publisher()
    bad_address = "tcp://127.0.0.1"

    async def go():
        peer = await Peer.connect(server.url)
        assert await peer.call("Relay.subscribe", address=bad_address, topic="X") >= 1
        await peer.call("Relay.subscribe", address=pub.endpoint, topic="U")
        await warm(pub, "U", peer)
        pub.send(b"U\xc3\x28 not utf-8")
        pub.send("U-fine")
        await until(lambda: peer.data() == ["U-fine"])
        await peer.call("Relay.leave")
        await peer.close()

    run(go())
    server.wait_log("ERROR:corvane.websocket.Brenvik:process_subscription could not subscribe %s_X" % bad_address)
    server.wait_log("WARNING:corvane.websocket.Brenvik:pipe_loop dropped a frame for %s_U: UnicodeDecodeError"
                    % pub.endpoint)
    assert server.proc.poll() is None


def test_soak_no_frame_lost_or_duplicated_per_client(server, zmq_publisher):
    """Bounded: 3 publishers x 2 topics, 12 clients, 200 publications per second for 2 seconds."""
    pubs = [zmq_publisher() for _ in range(3)]
    keys = [(pub, topic) for pub in pubs for topic in ("s", "t")]
    rate, seconds = 200, 2.0

    async def go():
        peers = []
        for i in range(12):
            p = await Peer.connect(server.url)
            pub, topic = keys[i % len(keys)]
            method = "Relay.subscribe" if i % 2 else "Relay.subscribe_from_pool"
            await p.call(method, address=pub.endpoint, topic=topic)
            p.key = (pub, topic)
            peers.append(p)
        for pub, topic in keys:
            await warm(pub, topic, *[p for p in peers if p.key == (pub, topic)])
        sent = {k: [] for k in keys}
        loop = asyncio.get_running_loop()
        start = loop.time()
        n = 0
        while loop.time() - start < seconds:
            pub, topic = keys[n % len(keys)]
            frame = "%s:%d" % (topic, n)
            pub.send(frame)
            sent[(pub, topic)].append(frame)
            n += 1
            await asyncio.sleep(max(0.0, start + n / rate - loop.time()))
        await until(lambda: all(len(p.pushes) >= len(sent[p.key]) for p in peers), 10, "every frame delivered")
        await asyncio.sleep(0.2)
        for p in peers:
            await p.call("Relay.leave")
            await p.close()
        return peers, sent

    peers, sent = run(go(), limit=90)
    for p in peers:
        assert p.data() == sent[p.key], "lost, duplicated or reordered frames"


# ------------------------------------------------------------------------------------------------
# the broadcast example: closing connections and the resources of torn-down keys
# ------------------------------------------------------------------------------------------------

EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "broadcast_server.py")
# The example run as __main__ under a soft descriptor limit (argv: limit, example, its options),
# with its folder first on the path, as when it is run directly.
LIMITED = ("import os, resource, runpy, sys\n"
           "soft = int(sys.argv[1])\n"
           "resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n"
           "sys.argv = sys.argv[2:]\n"
           "sys.path.insert(0, os.path.dirname(sys.argv[0]))\n"
           "runpy.run_path(sys.argv[0], run_name='__main__')\n")


class Example(ServerProcess):
    """examples/broadcast_server.py on 127.0.0.1, relaying `publisher` (named by its endpoint),
    optionally under a soft descriptor limit."""

    def __init__(self, tmp_path, publisher, nofile=None):
        self.publisher = publisher
        argv = [EXAMPLE, "--port", "{port}", "--publisher", publisher.endpoint]
        if nofile:
            argv = ["-c", LIMITED, str(nofile)] + argv
        super().__init__(tmp_path, "broadcast-example", argv, cwd=tmp_path)

    def usage(self):
        """(threads, open descriptors) of the server process."""
        pid = self.proc.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    async def settle(self, expected, limit=5.0):
        """Wait (bounded) until the server's threads and descriptors are `expected`."""
        loop = asyncio.get_running_loop()
        end = loop.time() + limit
        while self.usage() != expected:
            assert loop.time() < end, "server holds %s, expected %s" % (self.usage(), expected)
            await asyncio.sleep(0.02)


@pytest.fixture
def example(tmp_path, zmq_publisher):
    s = Example(tmp_path, zmq_publisher())
    yield s
    assert s.stop() == 0, s.log()


async def reply_to(peer, name, limit=5.0, **args):
    """The whole reply of a call (an error reply included)."""
    peer.calls += 1
    call_id = peer.calls
    await peer.ws.send(json.dumps({"funcName": name, "args": args, "callId": call_id}))
    await until(lambda: call_id in peer.replies, limit, "reply to " + name)
    return peer.replies.pop(call_id)


def drop(peer, reset):
    """Gone without a close frame: the TCP connection closed (reset: with an RST) under it."""
    if reset:
        sock = peer.ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    peer.ws.transport.abort()


@pytest.mark.parametrize("leaving", ["unfollow", "close-frame", "dropped", "reset"])
def test_example_releases_every_key_of_a_leaving_connection(example, leaving):
    """Connections follow topics of a publisher that never sends on them, then leave: every
    key's thread, contexts and descriptors are released, without any publication."""
    pub = example.publisher
    topics = ["silent%d" % i for i in range(15)]

    async def go():
        await asyncio.sleep(0.2)
        idle = example.usage()
        peers = [await Peer.connect(example.url) for _ in range(3)]
        for n, p in enumerate(peers):
            for topic in topics[n * 5:] + topics[:2]:  # some keys shared by several connections
                await p.call("Ticker.follow", topic=topic, publisher=pub.endpoint)
        busy = example.usage()
        assert busy[0] >= idle[0] + 5 * len(topics) and busy[1] >= idle[1] + 10 * len(topics)

        if leaving == "unfollow":
            for p in peers:
                for topic in topics:
                    await p.call("Ticker.unfollow", topic=topic, publisher=pub.endpoint)
                assert await p.call("Ticker.following") == []
            await example.settle((idle[0], idle[1] + len(peers)))
            for p in peers:
                await p.close()
        elif leaving == "close-frame":
            for p in peers:
                await p.close()
        else:
            for p in peers:
                drop(p, reset=leaving == "reset")
        await example.settle(idle)

        # the server goes on serving: a new connection follows a topic that publishes
        late = await Peer.connect(example.url)
        await late.call("Ticker.follow", topic="live", publisher=pub.endpoint)
        await warm(pub, "live", late)
        pub.send("live-after")
        await until(lambda: late.data() == ["live-after"])
        await late.close()
        await example.settle(idle)

    run(go())
    assert "Traceback" not in example.log()


def test_example_out_of_descriptors_refuses_new_keys_and_keeps_serving(tmp_path, zmq_publisher):
    """Under a low descriptor limit a connection that follows ever more topics gets a clear error
    for each key the process cannot afford; the server neither aborts nor stops serving."""
    pub = zmq_publisher()
    server = Example(tmp_path, pub, nofile=256)

    async def go():
        greedy = await Peer.connect(server.url)
        outcomes = []
        for i in range(60):
            reply = await reply_to(greedy, "Ticker.follow", topic="t%02d" % i, publisher=pub.endpoint)
            outcomes.append(reply.get("error"))
        accepted = [e for e in outcomes if e is None]
        refused = [e for e in outcomes if e is not None]
        assert 3 <= len(accepted) and len(refused) >= 20
        assert outcomes.index(refused[0]) == len(accepted), "refusals start once the descriptors run short"
        assert all("too few free file descriptors" in e and "[Errno %d]" % errno.EMFILE in e for e in refused)
        assert len(await greedy.call("Ticker.following")) == len(accepted)

        # another connection is still served, and so are the accepted keys
        other = await Peer.connect(server.url)
        reply = await reply_to(other, "Ticker.follow", topic="t00", publisher=pub.endpoint)
        assert "error" not in reply
        await warm(pub, "t00", greedy, other)
        pub.send("t00-news")
        await until(lambda: other.data() == ["t00-news"] and greedy.data() == ["t00-news"])

        # once the greedy connection is gone, new keys can be had again
        drop(greedy, reset=False)
        await asyncio.sleep(0.2)
        for i in range(len(accepted) - 1):  # all of them but the one the other connection keeps
            assert "error" not in await reply_to(other, "Ticker.follow", topic="u%02d" % i, publisher=pub.endpoint)
        await other.close()

    try:
        run(go())
        assert server.proc.poll() is None
    finally:
        assert server.stop() == 0, server.log()
    assert "Too many open files" not in server.log()
