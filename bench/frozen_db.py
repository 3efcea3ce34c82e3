"""How long clients of the session example wait while its MySQL database is frozen (SIGSTOP),
and how soon they are served again once it goes on (SIGCONT). Not a test: nothing passes or
fails.

    /usr/bin/python3 bench/frozen_db.py [--builds NAME=PYTHONPATH,...] [--limits 2,default]
        [--rounds N] [--cap SECONDS] [--frozen-calls N] [--frozen-spacing SECONDS]

--builds names the builds to compare (default: "new=build/python" of this checkout; add for
example "main=/work/main/build/python"); each build's folder is the PYTHONPATH of the server
process only. --limits are the connect, read and write timeouts given to the storage's
db_config, in seconds, or "default" for none (10 s connect, 30 s read and write).

One throw-away MariaDB (tests/services/mariadb.py) with one user serves the whole run. Per
round, for each limit setting and each build (the builds' order alternates between rounds):

1. examples/session_server.py starts over the database, its storage given the limits, with the
   storage's pool warmed to 21 idle connections (the example's pool size) before it serves.
2. Client A logs in and makes a login-gated call ("SessionServer.whoami"), then nothing happens
   for 1.5 s (longer than ping_interval, so every idle connection is pinged at its next
   checkout).
3. The mariadbd is frozen. A makes a gated call ("gated": seconds until it is answered, with an
   error or not); 0.2 s later client B opens a new WebSocket connection and calls the public
   "SessionServer.ping", which needs no database ("fresh": seconds from connecting to the
   answer).
4. While it stays frozen, --frozen-calls more gated calls by A, each followed by a new
   connection's ping, --frozen-spacing seconds apart ("frozen max": the longest of these).
5. The mariadbd goes on. Client A's gated call, a new client's login and gated call, and a new
   connection's ping are repeated until each succeeds ("recovery": seconds from SIGCONT until
   the last of the three succeeded); nothing is restarted.

A wait longer than --cap seconds is cut short and shown as ">cap" (the round's later steps are
then skipped). Printed: per build and limits, the median and range over the rounds of each
figure, and the new/other ratio of the medians.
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
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
QUIET = 1.5          # seconds without a database call before the freeze
USER, PASSWORD = "frozen", "frozen-pw"

# The server process: the example itself, its storage given the limits and warmed up.
SERVE = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import session_server as app

limits = json.loads(sys.argv[2])
open_storage = app.open_storage

def warmed(db_config, schema):
    storage = open_storage(dict(db_config, **limits), schema)
    held = [storage._conn() for _ in range(app.POOL_SIZE)]
    for conn in held:
        conn.close()
    assert storage._pool.qsize() == app.POOL_SIZE
    return storage

app.open_storage = warmed
app.main(sys.argv[3:])
"""


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, pythonpath, limits, db):
        self.port = free_port()
        cfg = db.config()
        argv = [sys.executable, "-c", SERVE, os.path.join(ROOT, "examples"), json.dumps(limits),
                "--host", HOST, "--port", str(self.port), "--db-host", cfg["host"],
                "--db-port", str(cfg["port"]), "--db-user", cfg["user"], "--db-name", "quintora"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
        env["PYTHONPATH"] = pythonpath
        env["CORVANE_DB_PASSWORD"] = cfg.get("password") or ""  # never on the command line
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s" % self.proc.returncode)
            try:
                socket.create_connection((HOST, self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("server did not listen")

    @property
    def url(self):
        return "ws://%s:%d" % (HOST, self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Client:
    """One WebSocket connection, one call at a time; no keepalive pings of its own, so a long
    wait is measured instead of ending the connection."""

    def __init__(self, ws):
        self.ws = ws
        self.ids = 0

    @classmethod
    async def connect(cls, url):
        import websockets

        return cls(await websockets.connect(url, compression=None, max_queue=None, ping_interval=None,
                                            open_timeout=None, close_timeout=1))

    async def call(self, name, **args):
        """The reply's result; raises RuntimeError for an error reply."""
        import msgpack

        self.ids += 1
        await self.ws.send(json.dumps({"funcName": name, "args": args, "callId": self.ids}))
        while True:
            reply = msgpack.unpackb(await self.ws.recv(), raw=False)
            if reply.get("callId", self.ids) == self.ids:
                break
        if "error" in reply:
            raise RuntimeError("%s: %s" % (name, reply["error"]))
        return reply.get("return")

    async def login(self):
        token = await self.call("Mardonel.getNewSessionId")
        got = await self.call("Mardonel.validateLogin", sessionid=token, username=USER, password=PASSWORD,
                              remember=False, currentUrl="", afterLoginUrl="")
        if not (isinstance(got, dict) and got.get("isPasswordCorrect")):
            raise RuntimeError("login refused: %r" % (got,))

    async def close(self):
        await self.ws.close()


class Capped(Exception):
    pass


async def timed(coro, cap):
    """Seconds until `coro` ends (its result or its error alike)."""
    started = time.monotonic()
    try:
        await asyncio.wait_for(coro, cap)
    except asyncio.TimeoutError:
        raise Capped() from None
    except (RuntimeError, OSError):
        pass
    return time.monotonic() - started


async def fresh_ping(url):
    client = await Client.connect(url)
    try:
        await client.call("SessionServer.ping")
    finally:
        await client.close()


async def until_ok(step, started, cap):
    """Seconds from `started` until `step()` succeeds, trying again every 20 ms."""
    while True:
        try:
            await asyncio.wait_for(step(), cap)
            return time.monotonic() - started
        except (RuntimeError, OSError, asyncio.TimeoutError):
            if time.monotonic() - started > cap:
                raise Capped() from None
            await asyncio.sleep(0.02)


async def one_round(url, db, cap, frozen_calls, spacing):
    figures = {}
    a = await Client.connect(url)
    await a.login()
    await a.call("SessionServer.whoami")
    await asyncio.sleep(QUIET)
    db.freeze()
    try:
        gated = asyncio.ensure_future(timed(a.call("SessionServer.whoami"), cap))
        await asyncio.sleep(0.2)
        fresh = asyncio.ensure_future(timed(fresh_ping(url), cap))
        try:
            figures["gated"] = await gated
            figures["fresh"] = await fresh
            longest = 0.0
            for _ in range(frozen_calls):
                await asyncio.sleep(spacing)
                longest = max(longest, await timed(a.call("SessionServer.whoami"), cap),
                              await timed(fresh_ping(url), cap))
            figures["frozen max"] = longest
        except Capped:
            fresh.cancel()
            await asyncio.gather(fresh, return_exceptions=True)
            return figures, a
    finally:
        db.thaw()
    thawed = time.monotonic()

    async def newcomer():
        c = await Client.connect(url)
        try:
            await c.login()
            await c.call("SessionServer.whoami")
        finally:
            await c.close()

    try:
        waits = await asyncio.gather(
            until_ok(lambda: a.call("SessionServer.whoami"), thawed, cap),
            until_ok(newcomer, thawed, cap),
            until_ok(lambda: fresh_ping(url), thawed, cap))
        figures["recovery"] = max(waits)
    except Capped:
        pass
    return figures, a


def add_user(db):
    import bcrypt

    hashed = bcrypt.hashpw(PASSWORD.encode(), bcrypt.gensalt(rounds=4)).decode()
    with db.connect() as conn, conn.cursor() as cur:
        cur.execute("INSERT INTO quintora.user (username, password, email, fullname) VALUES (%s, %s, %s, %s)",
                    (USER, hashed, "frozen@site.test", "Frozen"))
        conn.commit()


def limits_of(name):
    if name == "default":
        return {}
    t = float(name)
    return {"connect_timeout": t, "read_timeout": t, "write_timeout": t}


FIGURES = ("gated", "fresh", "frozen max", "recovery")


def show(value, cap):
    return (">%.0f" % cap) if value is None else "%.2f" % value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--builds", default="new=" + os.path.join(ROOT, "build", "python"))
    parser.add_argument("--limits", default="2,default")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cap", type=float, default=120.0)
    parser.add_argument("--frozen-calls", type=int, default=8)
    parser.add_argument("--frozen-spacing", type=float, default=0.4)
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds.split(",")]
    limits = args.limits.split(",")

    sys.path.insert(0, os.path.join(ROOT, "tests"))
    from services.mariadb import MariaDBServer

    results = {(b, l): {f: [] for f in FIGURES} for b, _ in builds for l in limits}
    db = MariaDBServer()
    try:
        db.start()
        db.load_schema()
        add_user(db)
        for r in range(args.rounds):
            order = builds if r % 2 == 0 else builds[::-1]
            for lim in limits:
                for name, path in order:
                    server = Server(os.path.abspath(path), limits_of(lim), db)
                    try:
                        async def run():
                            figures, a = await one_round(server.url, db, args.cap, args.frozen_calls,
                                                            args.frozen_spacing)
                            # a server still held up would not answer a closing handshake
                            a.ws.transport.abort()
                            await asyncio.wait_for(a.ws.wait_closed(), 5)
                            return figures

                        figures = asyncio.run(run())
                    finally:
                        db.thaw()
                        server.stop()
                    print("round %d, %s, limits %s: %s" % (r + 1, name, lim, ", ".join(
                        "%s %s" % (f, show(figures.get(f), args.cap)) for f in FIGURES)), flush=True)
                    for f in FIGURES:
                        results[name, lim][f].append(figures.get(f))
    finally:
        db.thaw()
        db.destroy()

    def median(values):
        # a capped (or skipped) value counts as longer than every measured one
        ranked = sorted(values, key=lambda v: float("inf") if v is None else v)
        return ranked[len(ranked) // 2] if len(ranked) % 2 else (
            None if None in ranked[len(ranked) // 2 - 1:len(ranked) // 2 + 1]
            else statistics.median(ranked))

    print()
    print("seconds, median [range] of %d rounds" % args.rounds)
    for lim in limits:
        for name, _ in builds:
            row = results[name, lim]
            cells = []
            for f in FIGURES:
                vals = row[f]
                known = [v for v in vals if v is not None]
                spread = "%.2f..%s" % (min(known), show(max(vals, key=lambda v: float("inf") if v is None else v),
                                                         args.cap)) if known else "-"
                cells.append("%s %s [%s]" % (f, show(median(vals), args.cap), spread))
            print("limits %-7s %-6s %s" % (lim, name, "; ".join(cells)))
        if len(builds) > 1:
            base = builds[0][0]
            for name, _ in builds[1:]:
                ratios = []
                for f in ("gated", "fresh"):
                    mine = [v for v in results[base, lim][f]]
                    other = [v for v in results[name, lim][f]]
                    pairs = [(m, o) for m, o in zip(mine, other) if m is not None]
                    if not pairs:
                        continue
                    rs = [m / (o if o is not None else args.cap) for m, o in pairs]
                    capped = any(o is None for _, o in pairs)
                    ratios.append("%s %s/%s %s%.3f [%.3f..%.3f]" % (
                        f, base, name, "<" if capped else "", statistics.median(rs), min(rs), max(rs)))
                print("limits %-7s ratios: %s" % (lim, "; ".join(ratios)))


if __name__ == "__main__":
    main()
