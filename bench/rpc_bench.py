"""Round trips per second of corvane RPCs against a raw autobahn echo server, on loopback.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/rpc_bench.py [--duration SECONDS]

One client library (websockets, compression off) sends the same call frames, JSON text and
msgpack binary, to
  * a corvane server started with `run`: a coroutine RPC and a plain (thread-pool) RPC, both
    returning their argument;
  * a raw autobahn asyncio echo server (no framework) that sends every frame back as it came.
Each figure runs for --duration seconds, on one connection and on 16 concurrent connections
(each connection keeps one call in flight). Each figure is printed with its ratio to the raw
echo figure for the same frames and connection count. Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import json
import os
import signal
import socket
import subprocess
import sys
import time

HOST = "127.0.0.1"
CONNECTIONS = (1, 16)
ENCODINGS = ("json", "msgpack")

if __name__ == "__main__" and sys.argv[1:2] == ["--serve-corvane"]:
    # The server process. The classes are defined at module level so that their methods'
    # qualified names are "Bench.echo" and so on.
    from corvane.websocket.corvane import corvane_class, corvane_method
    from corvane.websocket.rpc import WebSocketRPCServerProtocol

    @corvane_class
    class Bench(WebSocketRPCServerProtocol):
        def __init__(self):
            super().__init__()
            self._rate_limit_max_calls = 10 ** 12  # the default (100 a minute) would refuse calls

        @corvane_method
        async def echo(self, value):
            return value

        @corvane_method
        def echo_sync(self, value):
            return value

    Bench().run(HOST, int(sys.argv[2]))
    sys.exit(0)


def serve_raw_echo(port):
    from autobahn.asyncio.websocket import WebSocketServerFactory, WebSocketServerProtocol

    class Echo(WebSocketServerProtocol):
        def onMessage(self, payload, isBinary):
            self.sendMessage(payload, isBinary)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    factory = WebSocketServerFactory("ws://%s:%d" % (HOST, port))
    factory.protocol = Echo
    server = loop.run_until_complete(loop.create_server(factory, HOST, port))
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass
    server.close()
    loop.close()


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def start_server(mode, env):
    port = free_port()
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.abspath(__file__), mode, str(port)], env=env,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    end = time.monotonic() + 20
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("%s server exited with %s" % (mode, proc.returncode))
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.02)
    proc.kill()
    sys.exit("%s server did not start" % mode)


def stop_server(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def call_frame(encoding, func_name):
    import msgpack

    message = {"funcName": func_name, "args": {"value": "ping"}, "callId": 1}
    return json.dumps(message) if encoding == "json" else msgpack.packb(message, use_bin_type=True)


async def measure(url, frame, connections, duration, check):
    import websockets

    sockets = [await websockets.connect(url, compression=None, max_size=None) for _ in range(connections)]
    try:
        for ws in sockets:  # one checked round trip each before timing
            await ws.send(frame)
            check(await ws.recv())
        loop = asyncio.get_running_loop()
        counts = [0] * connections
        start = loop.time()
        stop = start + duration

        async def drive(i, ws):
            while loop.time() < stop:
                await ws.send(frame)
                await ws.recv()
                counts[i] += 1
            await ws.send(frame)
            check(await ws.recv())  # the server still answers correctly at the end

        await asyncio.gather(*(drive(i, ws) for i, ws in enumerate(sockets)))
        return sum(counts) / (loop.time() - start)
    finally:
        for ws in sockets:
            await ws.close()


def check_echo(frame):
    def check(answer):
        if answer != frame:
            raise RuntimeError("echo server answered %r" % (answer,))
    return check


def check_reply(func_name):
    import msgpack

    def check(answer):
        reply = msgpack.unpackb(answer, raw=False)
        if reply.get("return") != "ping" or reply.get("funcName") != func_name:
            raise RuntimeError("corvane answered %r" % (reply,))
    return check


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=2.0, help="seconds per figure (default 2)")
    opts = parser.parse_args()

    env = dict(os.environ)
    try:
        import corvane
        root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    except ImportError:
        sys.exit("corvane is not importable: set PYTHONPATH to <build>/python")

    raw_proc, raw_port = start_server("--serve-raw", env)
    rpc_proc, rpc_port = start_server("--serve-corvane", env)
    try:
        raw = {}
        for encoding in ENCODINGS:
            for n in CONNECTIONS:
                frame = call_frame(encoding, "Bench.echo")
                raw[encoding, n] = asyncio.run(
                    measure("ws://%s:%d" % (HOST, raw_port), frame, n, opts.duration, check_echo(frame)))
        print("%-34s %12s %8s" % ("figure", "calls/s", "vs echo"))
        for encoding in ENCODINGS:
            for n in CONNECTIONS:
                print("%-34s %12.0f %8s" % ("raw autobahn echo, %s, %d conn" % (encoding, n), raw[encoding, n], "1.00"))
        for road, func_name in (("coroutine", "Bench.echo"), ("thread pool", "Bench.echo_sync")):
            for encoding in ENCODINGS:
                for n in CONNECTIONS:
                    rate = asyncio.run(measure("ws://%s:%d" % (HOST, rpc_port), call_frame(encoding, func_name),
                                               n, opts.duration, check_reply(func_name)))
                    print("%-34s %12.0f %8.2f" % ("%s RPC, %s, %d conn" % (road, encoding, n), rate,
                                                 rate / raw[encoding, n]))
    finally:
        stop_server(rpc_proc)
        stop_server(raw_proc)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--serve-raw"]:
        serve_raw_echo(int(sys.argv[2]))
    else:
        main()
