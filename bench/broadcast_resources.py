"""What the broadcast example holds while connections follow and leave topics, and how it fares
when it runs out of descriptors.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/broadcast_resources.py [--cycles 10000]
        [--clients 100] [--dropped 20] [--keys-each 20] [--nofile 1024] [--greedy 5000] [--rounds 3]

examples/broadcast_server.py runs in a subprocess on 127.0.0.1; one ZeroMQ PUB socket in this
process never publishes on the topics that are followed. The server's threads and descriptors
are read from /proc/<pid>/task and /proc/<pid>/fd. Three measurements, the third first:
  1. churn: --clients connections together make --cycles follow/unfollow cycles, each on a topic
     of its own; printed: cycles per second, the peak of threads and descriptors while it runs,
     and how long after the last unfollow they are back at the idle server's (--rounds rounds,
     median and spread);
  2. dropped: --dropped connections follow --keys-each topics each, then their TCP connections
     are closed without a close frame; printed as 1;
  3. out of descriptors: a server under a soft RLIMIT_NOFILE of --nofile; a client follows
     --greedy distinct topics while another connection receives a live topic (20 publications a
     second) and makes calls; printed: follows accepted and refused, the refusal text, what the
     other connection received, and whether the server is still up.
A connection may call one RPC method at most 100 times a minute (the protocol's rate limit), so
the follows are spread over connections of at most 100 follows each.
Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

import msgpack
import websockets
import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "broadcast_server.py")
HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    """The example on a free port, relaying the publisher `address` (named by its endpoint)."""

    def __init__(self, address, nofile=None, log=None):
        self.port = free_port()
        self.url = "ws://%s:%d" % (HOST, self.port)
        self.log = open(log or os.devnull, "wb")

        def prepare():
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            if nofile:
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))

        self.proc = subprocess.Popen(["/usr/bin/python3", EXAMPLE, "--port", str(self.port), "--publisher", address],
                                     stderr=self.log, stdout=self.log, preexec_fn=prepare)
        end = time.monotonic() + 15
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=0.2).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise SystemExit("server did not start")
                time.sleep(0.05)
        time.sleep(0.3)

    def usage(self):
        pid = self.proc.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        try:
            return self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


class Conn:
    def __init__(self, ws):
        self.ws, self.calls, self.replies, self.pushes = ws, 0, {}, 0
        self.waiters = {}
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, url):
        return cls(await websockets.connect(url, compression=None, max_queue=None))

    async def _read(self):
        try:
            async for frame in self.ws:
                msg = msgpack.unpackb(frame, raw=False)
                if "callId" in msg:
                    self.waiters.pop(msg["callId"]).set_result(msg)
                else:
                    self.pushes += 1
        except websockets.ConnectionClosed:
            pass

    async def call(self, name, **args):
        self.calls += 1
        done = asyncio.get_running_loop().create_future()
        self.waiters[self.calls] = done
        await self.ws.send(json.dumps({"funcName": name, "args": args, "callId": self.calls}))
        return await asyncio.wait_for(done, 30)

    def drop(self):
        self.ws.transport.abort()


async def until_back(server, idle, limit=30.0):
    """Seconds until the server holds `idle` threads and descriptors again (None past `limit`)."""
    start = time.monotonic()
    while server.usage() != idle:
        if time.monotonic() - start > limit:
            return None
        await asyncio.sleep(0.005)
    return time.monotonic() - start


async def churn(server, address, cycles, clients):
    idle = server.usage()
    conns = [await Conn.open(server.url) for _ in range(clients)]
    connected = server.usage()
    peak = [0, 0]

    async def watch():
        while True:
            t, f = server.usage()
            peak[0], peak[1] = max(peak[0], t), max(peak[1], f)
            await asyncio.sleep(0.05)

    watcher = asyncio.ensure_future(watch())

    async def worker(n, conn):
        for i in range(n, cycles, clients):
            topic = "never-%06d" % i
            reply = await conn.call("Ticker.follow", topic=topic, publisher=address)
            assert "error" not in reply, reply
            reply = await conn.call("Ticker.unfollow", topic=topic, publisher=address)
            assert "error" not in reply, reply

    start = time.monotonic()
    await asyncio.gather(*[worker(n, c) for n, c in enumerate(conns)])
    elapsed = time.monotonic() - start
    back = await until_back(server, connected)
    watcher.cancel()
    for c in conns:
        await c.ws.close()
    await until_back(server, idle)
    return {"rate": cycles / elapsed, "elapsed": elapsed, "back": back, "idle": idle, "connected": connected,
            "peak": tuple(peak)}


async def dropped(server, address, count, keys_each):
    idle = server.usage()
    conns = [await Conn.open(server.url) for _ in range(count)]
    for n, c in enumerate(conns):
        for k in range(keys_each):
            reply = await c.call("Ticker.follow", topic="drop-%03d-%03d" % (n, k), publisher=address)
            assert "error" not in reply, reply
    busy = server.usage()
    for c in conns:
        c.drop()
    back = await until_back(server, idle)
    return {"idle": idle, "busy": busy, "back": back}


async def exhaustion(server, address, pub, greedy_count):
    other = await Conn.open(server.url)
    await other.call("Ticker.follow", topic="live", publisher=address)
    stop = asyncio.Event()
    sent = [0]

    async def publish():
        while not stop.is_set():
            pub.send_string("live|%d" % sent[0])
            sent[0] += 1
            await asyncio.sleep(0.05)

    publisher = asyncio.ensure_future(publish())
    await asyncio.sleep(1.0)  # past the slow joiner
    greedy = [await Conn.open(server.url) for _ in range((greedy_count + 99) // 100)]
    accepted, refusals, other_calls = 0, {}, 0
    pushes_before = other.pushes
    start = time.monotonic()
    for i in range(greedy_count):
        reply = await greedy[i // 100].call("Ticker.follow", topic="g%05d" % i, publisher=address)
        if "error" in reply:
            text = reply["error"]
            kind = text.split(" (")[0].split(": ", 1)[-1]
            refusals[kind] = refusals.get(kind, 0) + 1
            refusals.setdefault("example", text)
        else:
            accepted += 1
        if i % 100 == 0:
            assert "error" not in await other.call("Ticker.following")
            other_calls += 1
    elapsed = time.monotonic() - start
    received = other.pushes - pushes_before
    usage = server.usage()
    for g in greedy:
        g.drop()
    await asyncio.sleep(0.5)
    # a third connection, after the greedy one is gone
    late = await Conn.open(server.url)
    late_reply = await late.call("Ticker.follow", topic="g00000", publisher=address)
    stop.set()
    await publisher
    await late.ws.close()
    await other.ws.close()
    return {"accepted": accepted, "refusals": refusals, "elapsed": elapsed, "other_received": received,
            "other_calls": other_calls, "rate": 20, "usage": usage, "late_ok": "error" not in late_reply,
            "alive": server.proc.poll() is None}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cycles", type=int, default=10000)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--dropped", type=int, default=20)
    ap.add_argument("--keys-each", type=int, default=20)
    ap.add_argument("--nofile", type=int, default=1024)
    ap.add_argument("--greedy", type=int, default=5000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--server-log", default=None, help="file for the stderr of the server under the limit")
    args = ap.parse_args()

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    address = "tcp://%s:%d" % (HOST, pub.bind_to_random_port("tcp://" + HOST))
    print("load average %s (%d cores)" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))

    server = Server(address, nofile=args.nofile, log=args.server_log)
    try:
        got = asyncio.run(exhaustion(server, address, pub, args.greedy))
        print("out of descriptors (soft limit %d): %d follows in %.1f s: %d accepted, refused %s"
              % (args.nofile, args.greedy, got["elapsed"], got["accepted"],
                 {k: v for k, v in got["refusals"].items() if k != "example"}))
        print("  a refusal: %s" % got["refusals"].get("example"))
        print("  (over %d connections) server then held %s threads/fds; the other connection received %d "
              "pushes (%.0f/s published) and answered %d calls meanwhile; a later follow %s; server up: %s"
              % ((args.greedy + 99) // 100, got["usage"], got["other_received"], got["rate"], got["other_calls"],
                 "worked" if got["late_ok"] else "FAILED", got["alive"]))
    finally:
        print("server exit status %s" % server.stop())

    server = Server(address)
    try:
        backs, rates = [], []
        for r in range(args.rounds):
            got = asyncio.run(churn(server, address, args.cycles, args.clients))
            backs.append(got["back"])
            rates.append(got["rate"])
            print("churn round %d: %d cycles over %d connections in %.1f s (%.0f cycles/s); idle server %s "
                  "threads/fds, %s with the connections; peak %s; back at that %s after the last unfollow"
                  % (r + 1, args.cycles, args.clients, got["elapsed"], got["rate"], got["idle"], got["connected"],
                     got["peak"], "%.3f s" % got["back"] if got["back"] is not None else "NOT within 30 s"))
        if backs and None not in backs:
            print("churn: back to baseline after median %.3f s (min %.3f, max %.3f); %.0f cycles/s median "
                  "(min %.0f, max %.0f)" % (statistics.median(backs), min(backs), max(backs),
                                            statistics.median(rates), min(rates), max(rates)))
        got = asyncio.run(dropped(server, address, args.dropped, args.keys_each))
        print("dropped: %d connections x %d keys: idle %s, following %s threads/fds; back at idle %s after the "
              "connections were dropped" % (args.dropped, args.keys_each, got["idle"], got["busy"],
                                            "%.3f s" % got["back"] if got["back"] is not None else "NOT within 30 s"))
    finally:
        print("server exit status %s" % server.stop())
        pub.close()
        ctx.term()


if __name__ == "__main__":
    main()
