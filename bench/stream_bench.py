"""Streaming and CPU-bound call throughput on one connection over loopback.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/stream_bench.py [--rows N] [--seconds S]

Figures, each from one run of this script (servers in a child process, client `websockets`):
  * rows/s of a streamed generator of small items, against a raw autobahn server that sends the
    same number of msgpack frames in a loop (no framework), and the ratio of the two;
  * round trips/s of a CPU-bound RPC (process pool) next to the same function on the thread pool.
Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import os
import signal
import socket
import subprocess
import sys
import time

import msgpack

LIMIT = 30.0


# ---------------------------------------------------------------------------------------------
# Servers (run in the child process)
# ---------------------------------------------------------------------------------------------


def square(self, x):
    return x * x


def serve(kind, port):
    from autobahn.asyncio.websocket import WebSocketServerFactory, WebSocketServerProtocol

    if kind == "raw":

        class Raw(WebSocketServerProtocol):
            def onMessage(self, payload, isBinary):
                n = msgpack.unpackb(payload)["n"]
                for i in range(n):
                    self.sendMessage(msgpack.packb({"stream_item": i}), True)
                self.sendMessage(msgpack.packb({"streaming": "end"}), True)

        proto = Raw
    else:
        from corvane.websocket import rpc

        class Bench(rpc.WebSocketRPCServerProtocol):
            def __init__(self):
                super().__init__()
                self._rate_limit_max_calls = 10**9
                self.registerPythonFunctionForRPC("rows", self.rows)
                self.registerPythonFunctionForRPC("square_cpu", self.square_cpu, cpu_bound=True)
                self.registerPythonFunctionForRPC("square_thread", self.square_thread)

            def rows(self, n):
                return (i for i in range(n))

            square_cpu = square
            square_thread = square

        proto = Bench

    # The class must be found again by a worker process under this module's name.
    globals()[proto.__name__] = proto
    proto.__qualname__ = proto.__name__

    async def main():
        factory = WebSocketServerFactory()
        factory.protocol = proto
        server = await asyncio.get_running_loop().create_server(factory, "127.0.0.1", port)
        print("ready", flush=True)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass


# ---------------------------------------------------------------------------------------------
# Client
# ---------------------------------------------------------------------------------------------


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(kind):
    port = free_port()
    proc = subprocess.Popen([sys.executable, __file__, "--serve", kind, str(port)], stdout=subprocess.PIPE,
                            env=dict(os.environ))
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        proc.kill()
        raise SystemExit("server %s did not start" % kind)
    return proc, "ws://127.0.0.1:%d" % port


async def stream_rate(url, n, framework):
    import websockets

    async with websockets.connect(url, max_queue=None) as ws:
        msg = {"funcName": "rows", "args": {"n": n}, "callId": 1} if framework else {"n": n}
        t0 = time.perf_counter()
        await ws.send(msgpack.packb(msg))
        rows = 0
        while True:
            m = msgpack.unpackb(await asyncio.wait_for(ws.recv(), LIMIT))
            if m.get("streaming") == "end":
                break
            if "stream_item" in m:
                rows += 1
        elapsed = time.perf_counter() - t0
    assert rows == n, (rows, n)
    return n / elapsed


async def round_trips(url, name, seconds):
    import websockets

    async with websockets.connect(url) as ws:
        count = 0
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < seconds:
            await ws.send(msgpack.packb({"funcName": name, "args": {"x": count}, "callId": count}))
            reply = msgpack.unpackb(await asyncio.wait_for(ws.recv(), LIMIT))
            assert reply.get("return") == count * count, reply
            count += 1
        return count / (time.perf_counter() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=20000)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--serve", nargs=2, metavar=("KIND", "PORT"))
    a = ap.parse_args()
    if a.serve:
        serve(a.serve[0], int(a.serve[1]))
        return

    servers = {kind: start(kind) for kind in ("corvane", "raw")}
    try:
        raw = asyncio.run(stream_rate(servers["raw"][1], a.rows, False))
        streamed = asyncio.run(stream_rate(servers["corvane"][1], a.rows, True))
        cpu = asyncio.run(round_trips(servers["corvane"][1], "square_cpu", a.seconds))
        thread = asyncio.run(round_trips(servers["corvane"][1], "square_thread", a.seconds))
    finally:
        for proc, _ in servers.values():
            # an interrupt lets the server exit normally, which also ends its pool's workers
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
    print("stream of %d small items, one connection" % a.rows)
    print("  raw autobahn frames     %10.0f rows/s" % raw)
    print("  corvane stream          %10.0f rows/s   ratio %.2f" % (streamed, streamed / raw))
    print("round trips, one connection, %.1f s each" % a.seconds)
    print("  thread-pool RPC         %10.0f calls/s" % thread)
    print("  CPU-bound RPC           %10.0f calls/s   ratio %.2f" % (cpu, cpu / thread))


if __name__ == "__main__":
    main()
