"""Connection set-up of the in-memory users example with users from CORVANE_USERS, and what it
costs the connections already open.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/users_connect_bench.py [--users 5] [--rounds 7] [--connects 10]

Two servers of examples/users_server.py run side by side: one with --users entries in
CORVANE_USERS (real bcrypt, default cost), the baseline with an empty CORVANE_USERS. Each round,
for each server in alternating order, one client keeps calling "Mardonel.getSessionId" on an open
connection while --connects new connections are made one after another; a set-up is the time from
the start of the WebSocket handshake to the reply of the first call ("Mardonel.getNewSessionId")
on the new connection. Printed per server: the median set-up and the worst call latency of the
open connection during the set-ups (medians over rounds), and the ratio users/baseline of the
median set-up with its spread (lowest and highest round). The first connection of each server is
made before the rounds, so "after the first" is what is measured. Not a test: nothing passes or
fails.
"""
import argparse
import asyncio
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import msgpack
import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "users_server.py")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(users):
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    env["CORVANE_USERS"] = ",".join("user%d:password-%d:user%d@example.org" % (i, i, i) for i in range(users))
    proc = subprocess.Popen([sys.executable, EXAMPLE, "--host", "127.0.0.1", "--port", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=tempfile.gettempdir())
    # the example hashes every entry once before it listens (about a quarter of a second each at
    # the default cost)
    deadline = time.monotonic() + 60 + users
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, "ws://127.0.0.1:%d" % port
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("server exited")
            time.sleep(0.05)
    proc.kill()
    raise RuntimeError("server did not start")


async def call(ws, name, call_id, **args):
    await ws.send(json.dumps({"funcName": name, "args": args, "callId": call_id}))
    while True:
        reply = await ws.recv()
        msg = json.loads(reply) if isinstance(reply, str) else msgpack.unpackb(reply, raw=False)
        if msg.get("callId") == call_id:
            if "error" in msg:
                raise RuntimeError(msg["error"])
            return msg.get("return")


async def setup_time(url):
    t0 = time.perf_counter()
    async with websockets.connect(url, ping_interval=None) as ws:
        await call(ws, "Mardonel.getNewSessionId", 1)
        return time.perf_counter() - t0


async def round_for(url, connects):
    """(median set-up seconds, worst latency seconds of the open connection meanwhile)."""
    async with websockets.connect(url, ping_interval=None) as steady:
        await call(steady, "Mardonel.getSessionId", 0)
        stop = asyncio.Event()
        worst = 0.0

        async def ping():
            nonlocal worst
            i = 0
            while not stop.is_set():
                i += 1
                t0 = time.perf_counter()
                await call(steady, "Mardonel.getSessionId", i)
                worst = max(worst, time.perf_counter() - t0)
                await asyncio.sleep(0.001)

        pinger = asyncio.ensure_future(ping())
        await asyncio.sleep(0.05)
        times = [await setup_time(url) for _ in range(connects)]
        stop.set()
        await pinger
        return statistics.median(times), worst


async def main_async(args):
    servers = {"users": start(args.users), "baseline": start(0)}
    try:
        for _, url in servers.values():
            await setup_time(url)  # the first connection
        res = {name: [] for name in servers}
        ratios = []
        for r in range(args.rounds):
            order = list(servers) if r % 2 == 0 else list(reversed(list(servers)))
            got = {}
            for name in order:
                got[name] = await round_for(servers[name][1], args.connects)
                res[name].append(got[name])
            ratios.append(got["users"][0] / got["baseline"][0])
            print("round %d: set-up users %.1f ms, baseline %.1f ms; worst open-connection call users %.1f ms, "
                  "baseline %.1f ms" % (r + 1, got["users"][0] * 1e3, got["baseline"][0] * 1e3,
                                        got["users"][1] * 1e3, got["baseline"][1] * 1e3), flush=True)
        print()
        print("%d CORVANE_USERS entries, %d rounds of %d new connections (medians over rounds):"
              % (args.users, args.rounds, args.connects))
        for name in servers:
            setup = statistics.median(x[0] for x in res[name])
            worst = statistics.median(x[1] for x in res[name])
            print("  %-8s set-up %.1f ms, worst call of an open connection during set-ups %.1f ms"
                  % (name, setup * 1e3, worst * 1e3))
        print("  set-up ratio users/baseline %.2f (%.2f-%.2f)"
              % (statistics.median(ratios), min(ratios), max(ratios)))
    finally:
        for proc, _ in servers.values():
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--users", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--connects", type=int, default=10)
    asyncio.run(main_async(parser.parse_args()))


if __name__ == "__main__":
    main()
