"""Round trips per second of corvane RPCs against a structural twin and a raw echo server, on loopback.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/rpc_bench.py [--duration SECONDS] [--rounds N]

One client library (websockets, compression off) sends the same call frames, JSON text and
msgpack binary, to
  * a corvane server started with `run`: a coroutine RPC and a plain (thread-pool) RPC, both
    returning their argument;
  * the structural twin: a pure-Python server that schedules each call exactly as corvane must
    (the same awaits, tasks, pool and thread-safe hand-over) and does nothing else, the floor of
    that structure on CPython's asyncio;
  * a raw autobahn asyncio echo server (no framework) that sends every frame back as it came.
Each figure (road, encoding, one connection or 16 concurrent connections, each keeping one call
in flight) is measured for --duration seconds on each server, the three servers interleaved, in
--rounds rounds; printed are the medians and corvane's ratios to the twin and to the raw echo
(median and range of the per-round ratios), for throughput and for the server's CPU time per
call (all its threads; less disturbed by other load on the machine than throughput). Not a
test: nothing passes or fails.

The call paths alone, without sockets and framing (a connection object whose sendMessage keeps
the reply, driven through onMessage in one process):

    ... rpc_bench.py --inprocess [ROUNDS [CALLS]]     CPU time per call, corvane and twin interleaved
    ... rpc_bench.py --count SERVER ROAD ENCODING N   N calls, for an instruction counter, e.g.
        valgrind --tool=callgrind ... --count corvane coroutine json 2500
    (SERVER corvane or twin, ROAD coroutine or "thread pool", ENCODING json or msgpack); the
    instructions of one call are the difference of two such runs with different N, divided by
    the difference of the N, which leaves out start-up and shutdown. valgrind is a tool of this
    benchmark only (Debian package valgrind: apt-get install valgrind). Set PYTHONHASHSEED=0 for
    runs that repeat to the instruction, and keep each run under a minute: past the rate
    limit's window (60 s) every call also drops one expired time from its window, so the
    figures of longer runs depend on how long they took.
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

if __name__ == "__main__" and sys.argv[1:2] in (["--serve-corvane"], ["--inprocess"], ["--count"]):
    # The server process (or the in-process measurement). The classes are defined at module
    # level so that their methods' qualified names are "Bench.echo" and so on.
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

    if sys.argv[1] == "--serve-corvane":
        Bench().run(HOST, int(sys.argv[2]))
        sys.exit(0)


def twin_class():
    """The twin's protocol class (see serve_twin)."""
    from concurrent.futures import ThreadPoolExecutor

    import msgpack
    from autobahn.asyncio.websocket import WebSocketServerProtocol

    class Twin(WebSocketServerProtocol):
        executor = ThreadPoolExecutor(max_workers=20)

        def __init__(self):
            super().__init__()
            self.switcher = {"Bench.echo": (self.echo, True), "Bench.echo_sync": (self.echo_sync, False)}
            self._active_tasks = set()

        async def echo(self, value):
            return value

        def echo_sync(self, value):
            return value

        async def onMessage(self, payload, isBinary):
            if isBinary:
                obj = msgpack.unpackb(payload)
            else:
                obj = json.loads(payload.decode("utf-8"))
            await self._handle_control(obj)

        async def _handle_control(self, obj):
            obj["isReturnBinary"] = False
            await self.callPythonFunction(obj)

        async def callPythonFunction(self, obj):
            func, is_coro = self.switcher[obj["funcName"]]
            if is_coro:
                task = asyncio.create_task(self.NewWorker(obj))
                self._active_tasks.add(task)
                task.add_done_callback(self._active_tasks.discard)
                response = await task
                await self.WorkerReply(response)
            else:
                loop = asyncio.get_running_loop()
                loop.run_in_executor(self.executor, self.callPythonFunctionWrapper, obj, loop)

        def response(self, obj, value):
            return {"funcName": obj["funcName"], "funcNameAttachment": obj.get("funcNameAttachment"),
                    "returnValue": value, "callId": obj.get("callId"), "isReturnBinary": obj["isReturnBinary"]}

        async def NewWorker(self, obj):
            return self.response(obj, await self.localPythonFunctionCall(obj["funcName"], None, **obj["args"]))

        async def localPythonFunctionCall(self, funcName, session_id, **kwargs):
            func, is_coro = self.switcher[funcName]
            return (await func(**kwargs)) if is_coro else func(**kwargs)

        async def WorkerReply(self, response):
            message = {"funcName": response["funcName"], "callId": response["callId"],
                       "return": response["returnValue"]}
            self.sendMessage(msgpack.packb(message, use_bin_type=True), True)

        async def _reply_or_error(self, response):
            await self.WorkerReply(response)

        def callPythonFunctionWrapper(self, obj, loop):
            func, _ = self.switcher[obj["funcName"]]
            response = self.response(obj, func(**obj["args"]))
            asyncio.run_coroutine_threadsafe(self._reply_or_error(response), loop)

    return Twin


def serve_twin(port):
    """The structural floor: a pure-Python server that schedules a call without a timeout
    exactly as corvane must (onMessage awaits the control dispatcher, which awaits the
    dispatcher; a coroutine function runs in NewWorker, which awaits localPythonFunctionCall, as
    a task tracked in a set and removed by its done callback, is awaited, then WorkerReply sends
    the reply; a plain function goes to a 20-thread pool with run_in_executor, and its reply
    comes back to the loop with run_coroutine_threadsafe as _reply_or_error, which awaits
    WorkerReply), with none of the checks: no validation, rate limit, login gate,
    metrics, timeouts, streams or error handling."""
    from autobahn.asyncio.websocket import WebSocketServerFactory

    Twin = twin_class()
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    factory = WebSocketServerFactory("ws://%s:%d" % (HOST, port))
    factory.loop = loop
    # the options corvane's run sets (the compression accept function is never asked: the
    # client offers no compression)
    factory.setProtocolOptions(allowNullOrigin=True)
    factory.setProtocolOptions(maxMessagePayloadSize=16777216, maxFramePayloadSize=16777216)
    factory.setProtocolOptions(autoPingInterval=20, autoPingTimeout=10)
    factory.protocol = Twin
    server = loop.run_until_complete(loop.create_server(factory, HOST, port))
    try:
        loop.run_forever()
    except KeyboardInterrupt:
        pass
    server.close()
    loop.close()


def inprocess_connection(server):
    """A connection object of `server` ("corvane" or "twin") without a transport: sendMessage
    keeps the reply and completes the future in `conn.waiter`. Calls then cost only the call
    path itself (no sockets, no framing), which is what the two servers differ in."""
    conn = Bench() if server == "corvane" else twin_class()()
    conn.waiter = None

    def sendMessage(payload, isBinary=False, *args, **kwargs):
        conn.last = payload
        if conn.waiter is not None and not conn.waiter.done():
            conn.waiter.set_result(payload)

    conn.sendMessage = sendMessage
    return conn


async def inprocess_calls(conn, func_name, encoding, n):
    """Drive `n` calls through conn.onMessage, one after the other, each to its reply."""
    loop = asyncio.get_running_loop()
    frame = call_frame(encoding, func_name)
    if encoding == "json":
        frame = frame.encode("utf-8")
    binary = encoding == "msgpack"
    check = check_reply(func_name)
    for _ in range(n):
        conn.last = None
        conn.waiter = loop.create_future()
        await conn.onMessage(frame, binary)
        if conn.last is None:
            await conn.waiter
    check(conn.last)


def inprocess_count(server, road, encoding, n):
    """`n` calls after a warm-up, for an instruction counter run around the whole process
    (valgrind --tool=callgrind): the per-call figure is the difference of two such runs with
    different `n`, divided by the difference of the `n`."""
    func_name = dict(ROADS)[road]

    async def main():
        conn = inprocess_connection(server)  # on the running loop, as a server makes it
        await inprocess_calls(conn, func_name, encoding, 200)
        await inprocess_calls(conn, func_name, encoding, n)

    asyncio.run(main())


def inprocess_compare(rounds, calls):
    """CPU time per call of the two servers' call paths, interleaved, in this process."""
    figures = [(road, func_name, encoding) for road, func_name in ROADS for encoding in ENCODINGS]
    times = {(fig, s): [] for fig in figures for s in ("corvane", "twin")}

    async def main():
        conns = {s: inprocess_connection(s) for s in ("corvane", "twin")}
        for fig in figures:  # warm-up
            for s in ("corvane", "twin"):
                await inprocess_calls(conns[s], fig[1], fig[2], 500)
        for r in range(rounds):
            for fig in figures:
                for s in (("corvane", "twin") if r % 2 else ("twin", "corvane")):
                    start = time.process_time()
                    await inprocess_calls(conns[s], fig[1], fig[2], calls)
                    times[fig, s].append((time.process_time() - start) / calls)

    asyncio.run(main())
    print("In process, %d interleaved rounds of %d calls: CPU microseconds per call (all threads), "
          "median; ratio twin/corvane: median [min-max] of the per-round ratios (above 1: corvane "
          "spends less)" % (rounds, calls))
    print("%-24s %9s %9s  %s" % ("figure", "corvane", "twin", "twin/corvane"))
    for fig in figures:
        c, t = times[fig, "corvane"], times[fig, "twin"]
        ratios = [b / a for a, b in zip(c, t)]
        print("%-24s %9.2f %9.2f  %.3f [%.3f-%.3f]" % ("%s, %s" % (fig[0], fig[2]), median(c) * 1e6,
                                                       median(t) * 1e6, median(ratios), min(ratios),
                                                       max(ratios)))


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


def cpu_seconds(pid):
    """User and system time of all threads of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def measure(url, frame, connections, duration, check, pid):
    """(calls per second, server CPU seconds per call) of one run."""
    import websockets

    sockets = [await websockets.connect(url, compression=None, max_size=None) for _ in range(connections)]
    try:
        for ws in sockets:  # one checked round trip each before timing
            await ws.send(frame)
            check(await ws.recv())
        loop = asyncio.get_running_loop()
        counts = [0] * connections
        cpu = cpu_seconds(pid)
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
        elapsed = loop.time() - start
        calls = sum(counts) + connections
        return sum(counts) / elapsed, (cpu_seconds(pid) - cpu) / calls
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


SERVERS = ("raw", "twin", "corvane")
ROADS = (("coroutine", "Bench.echo"), ("thread pool", "Bench.echo_sync"))


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def label(fig):
    road, func_name, encoding, n = fig
    return "%s, %s, %d conn" % (road, encoding, n)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=1.0, help="seconds per measurement (default 1)")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    parser.add_argument("--only", default="", help="measure only the figures whose label holds this text")
    opts = parser.parse_args()

    env = dict(os.environ)
    try:
        import corvane
        root = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (root, env.get("PYTHONPATH")) if p)
    except ImportError:
        sys.exit("corvane is not importable: set PYTHONPATH to <build>/python")

    procs = {}
    try:
        for server in SERVERS:
            procs[server] = start_server("--serve-" + server, env)
        figures = [(road, func_name, encoding, n) for road, func_name in ROADS
                   for encoding in ENCODINGS for n in CONNECTIONS
                   if opts.only in label((road, func_name, encoding, n))]
        runs = {(fig, server): [] for fig in figures for server in SERVERS}
        for r in range(opts.rounds):
            for fig in figures:
                road, func_name, encoding, n = fig
                frame = call_frame(encoding, func_name)
                order = SERVERS[r % 3:] + SERVERS[:r % 3]  # no server always runs first
                for server in order:
                    check = check_echo(frame) if server == "raw" else check_reply(func_name)
                    proc, port = procs[server]
                    url = "ws://%s:%d" % (HOST, port)
                    runs[fig, server].append(asyncio.run(measure(url, frame, n, opts.duration, check, proc.pid)))

        def spread(values):
            return "%.2f [%.2f-%.2f]" % (median(values), min(values), max(values))

        print("Medians of %d interleaved rounds of %.1fs per server; ratios: median [min-max] of the "
              "per-round ratios." % (opts.rounds, opts.duration))
        print("\nThroughput (calls/s); a ratio above 1 means corvane answers more calls per second")
        print("%-30s %9s %9s %9s  %-18s %-18s" % ("figure", "corvane", "twin", "raw echo",
                                                 "corvane/twin", "corvane/echo"))
        for fig in figures:
            c, t, e = ([run[0] for run in runs[fig, s]] for s in ("corvane", "twin", "raw"))
            print("%-30s %9.0f %9.0f %9.0f  %-18s %-18s" % (
                label(fig), median(c), median(t), median(e),
                spread([a / b for a, b in zip(c, t)]), spread([a / b for a, b in zip(c, e)])))
        print("\nServer CPU per call (microseconds, all threads); a ratio above 1 means corvane spends less")
        print("%-30s %9s %9s %9s  %-18s %-18s" % ("figure", "corvane", "twin", "raw echo",
                                                 "twin/corvane", "echo/corvane"))
        for fig in figures:
            c, t, e = ([run[1] * 1e6 for run in runs[fig, s]] for s in ("corvane", "twin", "raw"))
            print("%-30s %9.1f %9.1f %9.1f  %-18s %-18s" % (
                label(fig), median(c), median(t), median(e),
                spread([b / a for a, b in zip(c, t)]), spread([b / a for a, b in zip(c, e)])))
    finally:
        for proc, _ in procs.values():
            stop_server(proc)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--inprocess"]:
        # --inprocess [ROUNDS [CALLS]]
        inprocess_compare(int(sys.argv[2]) if len(sys.argv) > 2 else 9,
                          int(sys.argv[3]) if len(sys.argv) > 3 else 5000)
    elif sys.argv[1:2] == ["--count"]:
        # --count SERVER ROAD ENCODING N, e.g. --count twin coroutine json 5000
        inprocess_count(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]))
    elif sys.argv[1:2] == ["--serve-raw"]:
        serve_raw_echo(int(sys.argv[2]))
    elif sys.argv[1:2] == ["--serve-twin"]:
        serve_twin(int(sys.argv[2]))
    else:
        main()
