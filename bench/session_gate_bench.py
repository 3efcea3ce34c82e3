"""Calls per second of a login-gated coroutine RPC against the same RPC without the gate, for a
logged-in client of a Mardonel application, over the in-memory backend and over MySQL storage.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/session_gate_bench.py [--duration S] [--rounds N]
        [--backends memory,mysql]

The server (started with `run` in a subprocess on 127.0.0.1) has two coroutine methods returning
their argument: "GateBench.gated", which requires a login (the connection protocol asks the
connection's session object, which reads the session from the backend, on every call), and
"GateBench.open", marked public. Each client connection takes a one-time token and logs in
(MySQL: a stored user checked with bcrypt; in memory: the `_authenticate_user` hook), then keeps
one call in flight. For 1 and 16 concurrent connections the two methods are measured for
--duration seconds each, interleaved (alternating which goes first), in --rounds rounds; printed
are the median calls/s and the gated/open ratio (median and range of the per-round ratios).
MySQL runs against a throw-away MariaDB server (tests/services/mariadb.py), through one
MySQLSessionStorage that all client connections of the server process share. Not a test: nothing
passes or fails.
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

HOST = "127.0.0.1"
CONNECTIONS = (1, 16)
HERE = os.path.dirname(os.path.abspath(__file__))

if __name__ == "__main__" and sys.argv[1:2] == ["--serve"]:
    # The server process: --serve PORT [DB_CONFIG_JSON]
    from corvane.session.Mardonel import Mardonel
    from corvane.websocket.corvane import corvane_class, corvane_method, corvane_public
    from corvane.websocket.rpc import WebSocketRPCServerProtocol

    DB_CONFIG = json.loads(sys.argv[3]) if len(sys.argv) > 3 else None
    BACKEND = None
    if DB_CONFIG is not None:
        # one storage (and so one connection pool) for every client connection of the process
        from corvane.session.storage.mysql import MySQLSessionStorage

        BACKEND = MySQLSessionStorage(DB_CONFIG, use_schema_name="quintora")

    @corvane_class(require_auth=True)
    class GateBench(Mardonel, WebSocketRPCServerProtocol):
        def __init__(self):
            if BACKEND is None:
                super().__init__()
            else:
                super().__init__(storage_backend=BACKEND)
            self._rate_limit_max_calls = 10 ** 12  # the default (100 a minute) would refuse calls

        def _authenticate_user(self, username, password):
            return username == "bench" and password == "bench-pw"

        @corvane_method
        async def gated(self, value):
            return value

        @corvane_method
        @corvane_public
        async def open(self, value):
            return value

    GateBench().run(HOST, int(sys.argv[2]))
    sys.exit(0)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, db_config=None):
        self.port = free_port()
        argv = [sys.executable, os.path.abspath(__file__), "--serve", str(self.port)]
        if db_config is not None:
            argv.append(json.dumps(db_config))
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("bench server exited with %s" % self.proc.returncode)
            try:
                socket.create_connection((HOST, self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("bench server did not listen")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Conn:
    def __init__(self, ws):
        self.ws = ws
        self.ids = 0

    async def call(self, name, **args):
        import msgpack

        self.ids += 1
        await self.ws.send(json.dumps({"funcName": name, "args": args, "callId": self.ids}))
        reply = msgpack.unpackb(await self.ws.recv(), raw=False)
        if "error" in reply:
            raise RuntimeError("%s failed: %s" % (name, reply["error"]))
        return reply.get("return")


async def logged_in(url):
    import websockets

    ws = await websockets.connect(url, compression=None, max_queue=None)
    conn = Conn(ws)
    token = await conn.call("Mardonel.getNewSessionId")
    got = await conn.call("Mardonel.validateLogin", sessionid=token, username="bench", password="bench-pw",
                          remember=False, currentUrl="", afterLoginUrl="")
    if not got["isPasswordCorrect"]:
        raise RuntimeError("bench login refused: %r" % got)
    return conn


async def measure(conns, name, duration):
    """Calls per second over all connections, each keeping one call in flight."""
    stop_at = time.perf_counter() + duration
    counts = [0] * len(conns)

    async def loop(i, conn):
        while time.perf_counter() < stop_at:
            await conn.call(name, value=i)
            counts[i] += 1

    start = time.perf_counter()
    await asyncio.gather(*(loop(i, c) for i, c in enumerate(conns)))
    return sum(counts) / (time.perf_counter() - start)


async def bench_backend(url, duration, rounds):
    results = {}
    for n in CONNECTIONS:
        conns = [await logged_in(url) for _ in range(n)]
        for conn in conns:  # warm up both roads
            await conn.call("GateBench.gated", value=0)
            await conn.call("GateBench.open", value=0)
        gated, open_, ratios = [], [], []
        for r in range(rounds):
            # which method goes first alternates, so a drift within a round favours neither
            if r % 2 == 0:
                g = await measure(conns, "GateBench.gated", duration)
                o = await measure(conns, "GateBench.open", duration)
            else:
                o = await measure(conns, "GateBench.open", duration)
                g = await measure(conns, "GateBench.gated", duration)
            gated.append(g)
            open_.append(o)
            ratios.append(g / o)
        for conn in conns:
            await conn.ws.close()
        results[n] = (statistics.median(gated), statistics.median(open_), statistics.median(ratios), min(ratios),
                      max(ratios))
    return results


def add_bench_user(db):
    import bcrypt

    hashed = bcrypt.hashpw(b"bench-pw", bcrypt.gensalt()).decode()
    with db.cursor() as cur:
        cur.execute("INSERT INTO quintora.user (username, password, email, fullname) VALUES (%s, %s, %s, %s)",
                    ("bench", hashed, "bench@site.test", "Bench"))


def lookup_floor(db_config, rounds, calls=2000):
    """Microseconds per session lookup in this process, against the same database: what a lookup
    does (ping at checkout, which makes no round trip when the connection was used within its
    ping_interval, the session search, the rollback on return) made directly on a pondrel
    connection, then the storage's get_session, then the session object's isLoggedIn (what the
    gate calls). Median over the rounds of wall and CPU time. A second storage whose db_config
    sets ping_interval 0 (a ping at every checkout) gives the time the skipped ping saves."""
    from corvane.session.Haldimer import Haldimer
    from corvane.session.storage.mysql import MySQLSessionStorage
    from pondrel.Access import Access
    from pondrel.Connection import Connection

    storage = MySQLSessionStorage(db_config, use_schema_name="quintora")
    session = Haldimer(storage_backend=storage)
    token = session.generateSessionId()
    session.start(token, "2099-01-01 00:00:00", "tcp:127.0.0.1:1")
    session.login(None)
    always_ping = MySQLSessionStorage(dict(db_config, ping_interval=0), use_schema_name="quintora")
    raw = Connection.create("mysqlconnector", db_config)
    select = ("SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,"
              "`update_time`,`user_name` FROM `quintora`.session_state")

    def round_trips():
        raw.ping(reconnect=True, attempts=1)
        Access.search(raw, select, 0, cookie_id=token)
        raw.rollback()

    steps = [("ping + search + rollback, direct", round_trips),
             ("MySQLSessionStorage.get_session", lambda: storage.get_session(token)),
             ("get_session, ping_interval=0", lambda: always_ping.get_session(token)),
             ("Haldimer.isLoggedIn", session.isLoggedIn)]
    timings = {label: ([], []) for label, _ in steps}
    try:
        for _ in range(rounds):
            for label, step in steps:
                for _ in range(calls // 10):
                    step()
                wall, cpu = time.perf_counter(), time.process_time()
                for _ in range(calls):
                    step()
                timings[label][0].append((time.perf_counter() - wall) / calls * 1e6)
                timings[label][1].append((time.process_time() - cpu) / calls * 1e6)
    finally:
        raw.close()
        session.stop()
    saved = [a / b for a, b in zip(timings["MySQLSessionStorage.get_session"][0],
                                   timings["get_session, ping_interval=0"][0])]
    print("get_session wall time, ping_interval default / 0: median %.2f, range %.2f..%.2f"
          % (statistics.median(saved), min(saved), max(saved)))
    return [(label, statistics.median(w), statistics.median(c)) for label, (w, c) in timings.items()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--duration", type=float, default=2.0)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--backends", default="memory,mysql")
    args = parser.parse_args()

    print("login-gated vs public coroutine RPC, calls/s (median of %d rounds of %.1fs)" % (args.rounds, args.duration))
    print("%-7s %5s %12s %12s %8s %17s" % ("backend", "conns", "gated", "open", "ratio", "ratio range"))
    floors = []
    for backend in args.backends.split(","):
        mariadb, floor = None, []
        try:
            if backend == "mysql":
                sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
                from services.mariadb import MariaDBServer

                mariadb = MariaDBServer()
                mariadb.start()
                mariadb.load_schema()
                with mariadb.connect() as db:
                    add_bench_user(db)
                server = Server(mariadb.config())
            else:
                server = Server()
            try:
                results = asyncio.run(bench_backend("ws://%s:%d" % (HOST, server.port), args.duration, args.rounds))
            finally:
                server.stop()
            if mariadb is not None:
                floor = lookup_floor(mariadb.config(), args.rounds)
        finally:
            if mariadb is not None:
                mariadb.destroy()
        for n, (g, o, ratio, low, high) in results.items():
            print("%-7s %5d %12.0f %12.0f %7.2fx %8.2f..%.2f" % (backend, n, g, o, ratio, low, high))
        floors.extend(floor)
    if floors:
        print("one MySQL session lookup in-process, us per call (median of %d rounds)" % args.rounds)
        for label, wall, cpu in floors:
            print("  %-36s wall %7.1f  cpu %7.1f" % (label, wall, cpu))


if __name__ == "__main__":
    main()
