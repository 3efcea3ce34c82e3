"""The broadcast factory over the life of its connections: what follows that arrive after their
connection is gone leave behind, what closed connections cost in memory, and whether Ctrl-C stops
a server with many live keys.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/broadcast_lifecycle.py [--part gone|churn|sigint|all]
        [--rounds 3] [--clients 10000] [--runs 30] [--keys 450] [--rate 2000]

The server is tests/apps/broadcast_app.py in a subprocess on 127.0.0.1, its log in a temporary
directory (with --leave-on-close where said: its connections unsubscribe in onClose, as
examples/broadcast_server.py does); one ZeroMQ PUB socket in this process. Three measurements:
  gone:   5 connections queue 40 follows each (on the worker pool) and leave at
          once, with an RST (SO_LINGER 0) or a close frame; 2 such rounds. Printed: the server's
          threads and descriptors (/proc/<pid>/task, /proc/<pid>/fd) before (the worker pool
          started) and 3 s after, for --rounds repetitions of each way of leaving;
  churn:  --clients connections, 50 at a time, each follows a topic, unfollows it and closes
          (the app without --leave-on-close). Printed every tenth of the way: live connection
          objects of the app's class (after a full collection, the two that are not a client's
          included: the object run() was called on and the counting one) and the server's RSS;
  sigint: --runs servers, each with --keys live keys while the publisher sends --rate frames a
          second on them, get one SIGINT at a different moment each: printed, how many shut down
          ("Server shutdown complete." logged, then exit), their exit statuses and how long they
          took.
Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import json
import os
import pathlib
import signal
import socket
import statistics
import struct
import sys
import tempfile
import time

import msgpack
import websockets
import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from services.server import ServerProcess  # noqa: E402

APP = os.path.join(os.path.dirname(HERE), "tests", "apps", "broadcast_app.py")
LOGS = pathlib.Path(tempfile.mkdtemp(prefix="broadcast_lifecycle-"))


class Server(ServerProcess):
    """The app on a free port; its log goes to a file of its own under LOGS."""

    def __init__(self, level="WARNING", leave_on_close=False):
        argv = [APP, "{port}", level] + (["--leave-on-close"] if leave_on_close else [])
        super().__init__(LOGS, "app", argv, cwd=LOGS)

    def usage(self):
        pid = self.proc.pid
        return len(os.listdir("/proc/%d/task" % pid)), len(os.listdir("/proc/%d/fd" % pid))

    def finish(self, limit=20.0):
        """SIGINT unless it has exited; its exit status (killed after `limit` seconds)."""
        try:
            return self.stop(limit)
        except AssertionError:  # it ignored the SIGINT and was killed
            return self.proc.returncode


class Client:
    """One connection: calls by id; pushes are counted and dropped."""

    def __init__(self, ws):
        self.ws, self.ids, self.replies, self.pushes = ws, 0, {}, 0
        self.reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def connect(cls, url):
        return cls(await websockets.connect(url, compression=None, max_queue=None))

    async def _read(self):
        try:
            async for frame in self.ws:
                msg = msgpack.unpackb(frame, raw=False)
                if "callId" in msg:
                    self.replies[msg["callId"]] = msg
                else:
                    self.pushes += 1
        except websockets.ConnectionClosed:
            pass

    async def send(self, name, **args):
        self.ids += 1
        await self.ws.send(json.dumps({"funcName": name, "args": args, "callId": self.ids}))
        return self.ids

    async def call(self, name, limit=60, **args):
        call_id = await self.send(name, **args)
        end = time.monotonic() + limit
        while call_id not in self.replies:
            if time.monotonic() > end:
                raise SystemExit("no reply to " + name)
            await asyncio.sleep(0.002)
        reply = self.replies.pop(call_id)
        if "error" in reply:
            raise SystemExit("%s failed: %s" % (name, reply["error"]))
        return reply["return"]

    async def close(self):
        await self.ws.close()
        await self.reader

    def reset(self):
        sock = self.ws.transport.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.ws.transport.abort()


def spread(values):
    return "median %.2f (%.2f to %.2f)" % (statistics.median(values), min(values), max(values))


# ------------------------------------------------------------------------------------------------

async def gone_once(endpoint, leaving):
    server = Server(leave_on_close=True)
    try:
        holder = await Client.connect(server.url)
        await asyncio.gather(*[holder.call("Relay.hold", seconds=0.2) for _ in range(20)])
        await holder.close()
        await asyncio.sleep(0.5)
        before = server.usage()
        for round_ in range(2):
            clients = [await Client.connect(server.url) for _ in range(5)]
            for n, c in enumerate(clients):
                for i in range(40):
                    topic = "r%d-c%d-t%d" % (round_, n, i)
                    await c.send("Relay.subscribe_from_pool", address=endpoint, topic=topic)
            await asyncio.sleep(0.05)
            for c in clients:
                if leaving == "reset":
                    c.reset()
                else:
                    await c.close()
        await asyncio.sleep(3)
        return before, server.usage()
    finally:
        server.finish()


def part_gone(args, endpoint):
    print("follows queued when the connection goes (5 connections x 40 follows x 2 rounds):")
    for leaving in ("reset", "close-frame"):
        for _ in range(args.rounds):
            before, after = asyncio.run(gone_once(endpoint, leaving))
            print("  %-11s threads / descriptors before %4d / %4d, 3 s after %4d / %4d" % (
                leaving, before[0], before[1], after[0], after[1]), flush=True)


async def churn(args, endpoint):
    server = Server()
    try:
        async def census():
            c = await Client.connect(server.url)
            counted = await c.call("Relay.census")
            await c.close()
            return counted

        async def one(i):
            c = await Client.connect(server.url)
            topic = "t%d" % (i % 20)
            await c.call("Relay.subscribe", address=endpoint, topic=topic)
            await c.call("Relay.unsubscribe", address=endpoint, topic=topic)
            await c.close()

        first = await census()
        print("churn: clients that follow, unfollow and close (50 at a time)")
        print("  %6s  %12s  %8s  %s" % ("clients", "connections", "RSS MiB", "clients/s"))
        print("  %6d  %12d  %8.1f" % (0, first["connections"], first["rss_kib"] / 1024), flush=True)
        step = max(args.clients // 10, 50)
        done = 0
        rss = [first["rss_kib"]]
        while done < args.clients:
            start = time.monotonic()
            upto = min(done + step, args.clients)
            for at in range(done, upto, 50):
                await asyncio.gather(*[one(i) for i in range(at, min(at + 50, upto))])
            rate = (upto - done) / (time.monotonic() - start)
            done = upto
            now = await census()
            rss.append(now["rss_kib"])
            print("  %6d  %12d  %8.1f  %.0f" % (done, now["connections"], now["rss_kib"] / 1024, rate), flush=True)
        if len(rss) >= 6:
            early = (rss[2] - rss[1]) / step
            late = statistics.median([(b - a) / step for a, b in zip(rss[-4:-1], rss[-3:])])
            print("  RSS growth per client: %.2f KiB in the second tenth, median %.2f KiB in the last three" % (
                early, late))
    finally:
        server.finish()


async def sigint_once(endpoint, pub, keys, rate, wait):
    server = Server(level="INFO")
    try:
        c = await Client.connect(server.url)
        for start in range(0, keys, 90):  # 100 calls a minute per method and connection
            if start:
                c = await Client.connect(server.url)
            ids = [await c.send("Relay.subscribe", address=endpoint, topic="k%03d" % i)
                   for i in range(start, min(start + 90, keys))]
            while not all(i in c.replies for i in ids):
                await asyncio.sleep(0.01)
        loop = asyncio.get_running_loop()
        sent, n = loop.time(), 0
        end = sent + wait
        while loop.time() < end:
            n += 1
            pub.send_string("k%03d|%d" % (n % keys, n))
            await asyncio.sleep(max(0.0, sent + n / rate - loop.time()))
        server.proc.send_signal(signal.SIGINT)
        signalled = time.monotonic()
        while server.proc.poll() is None and time.monotonic() - signalled < 10:
            n += 1
            pub.send_string("k%03d|%d" % (n % keys, n))
            await asyncio.sleep(max(0.0, sent + n / rate - loop.time()))
        took = time.monotonic() - signalled
        stopped = server.proc.poll() is not None
        return stopped and "Server shutdown complete." in server.log(), server.finish(0.1), took
    finally:
        server.finish()


def part_sigint(args, endpoint, pub):
    print("SIGINT with %d live keys and %d frames a second on them (%d runs):" % (args.keys, args.rate, args.runs))
    outcomes = []
    for run in range(args.runs):
        outcomes.append(asyncio.run(sigint_once(endpoint, pub, args.keys, args.rate, 0.3 + 0.1 * (run % 10))))
        print("  run %2d: %s, status %s, %.2f s" % (run + 1, "shut down" if outcomes[-1][0] else "KEPT RUNNING",
                                                  outcomes[-1][1], outcomes[-1][2]), flush=True)
    shut = [o for o in outcomes if o[0]]
    print("  shut down: %d of %d; exit statuses %s; time to exit %s s" % (
        len(shut), len(outcomes), sorted({o[1] for o in outcomes}), spread([o[2] for o in shut]) if shut else "-"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--part", choices=["gone", "churn", "sigint", "all"], default="all")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--keys", type=int, default=450)
    ap.add_argument("--rate", type=int, default=2000)
    args = ap.parse_args()

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    endpoint = "tcp://127.0.0.1:%d" % pub.bind_to_random_port("tcp://127.0.0.1")
    try:
        if args.part in ("gone", "all"):
            part_gone(args, endpoint)
        if args.part in ("churn", "all"):
            asyncio.run(churn(args, endpoint))
        if args.part in ("sigint", "all"):
            part_sigint(args, endpoint, pub)
    finally:
        pub.close()
        ctx.term()


if __name__ == "__main__":
    sys.exit(main())
