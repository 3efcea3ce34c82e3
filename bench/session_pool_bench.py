"""Database connections of the session example under many WebSocket clients, on a throw-away
MariaDB with MariaDB's default `max_connections` (151).

    PYTHONPATH=<build>/python /usr/bin/python3 bench/session_pool_bench.py [--clients 1000] [--rounds 3]

Two servers are measured, in alternating order within each round:
  * shared: examples/session_server.py, which builds one `MySQLSessionStorage` per process and
    hands it to every connection (one pool; 20 worker threads and the event-loop thread use at
    most 21 database connections, which is also the pool's idle bound);
  * per-connection: tests/apps/session_db_app.py, whose connections each build their own
    storage from a `db_config` (a pool per WebSocket connection).
Each round opens --clients WebSocket connections to one server and keeps them all open; then
every client makes one call that touches the database ("Mardonel.getNewSessionId", an insert)
and one that reads and writes its session ("Mardonel.isLoggedIn"). Counted: clients served
(both calls answered without error), MariaDB's Threads_connected while all clients are
connected and Max_used_connections over the round (reset before it), and the wall time of the
calls. Printed per server: medians over the rounds with the lowest and highest round. Each round
also runs --few clients (100, which both forms serve) against each server; printed is the ratio
of their wall times (shared / per-connection, taken within each round) with its spread. Not a
test.
"""
import argparse
import asyncio
import json
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import msgpack  # noqa: E402
import websockets  # noqa: E402

import corvane  # noqa: E402
from services.mariadb import MariaDBServer  # noqa: E402

PYTHON = "/usr/bin/python3"
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
CONNECTING_AT_ONCE = 50   # below the listen backlog of the server
CALL_LIMIT = 120.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))   # inherited by the servers


def status(db, name):
    with db.cursor() as cur:
        cur.execute("SHOW GLOBAL STATUS LIKE %s", (name,))
        return int(cur.fetchone()[1])


class Server:
    def __init__(self, argv, log_path):
        self.port = free_port()
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_ROOT, env.get("PYTHONPATH")) if p)
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen([PYTHON] + [str(self.port) if a == "{port}" else a for a in argv],
                                     env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=self.log, cwd=ROOT)
        end = time.monotonic() + 30
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}; see {log_path}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                break
            except OSError:
                if time.monotonic() > end:
                    raise RuntimeError(f"server not listening; see {log_path}")
                time.sleep(0.05)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


async def one_round(url, clients, measure_connected):
    gate = asyncio.Semaphore(CONNECTING_AT_ONCE)

    async def connect():
        async with gate:
            try:
                return await websockets.connect(url, open_timeout=60, max_queue=None)
            except Exception:   # noqa: BLE001 - counted as not served
                return None

    sockets = await asyncio.gather(*(connect() for _ in range(clients)))
    connected = sum(ws is not None for ws in sockets)

    async def call(ws, call_id, name, **args):
        await ws.send(json.dumps({"funcName": name, "args": args, "callId": call_id}))
        return msgpack.unpackb(await asyncio.wait_for(ws.recv(), CALL_LIMIT), raw=False)

    async def client(ws):
        if ws is None:
            return False
        try:
            token = await call(ws, 1, "Mardonel.getNewSessionId")
            if "error" in token:
                return False
            state = await call(ws, 2, "Mardonel.isLoggedIn", sessionid=token["return"])
            return "error" not in state
        except Exception:   # noqa: BLE001 - counted as not served
            return False

    start = time.perf_counter()
    served = await asyncio.gather(*(client(ws) for ws in sockets))
    elapsed = time.perf_counter() - start
    threads_connected = measure_connected()
    await asyncio.gather(*(ws.close() for ws in sockets if ws is not None))
    return {"connected": connected, "served": sum(served), "threads_connected": threads_connected,
            "seconds": elapsed}


def spread(values):
    return statistics.median(values), min(values), max(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--clients", type=int, default=1000)
    parser.add_argument("--few", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--log-dir", default="/tmp")
    args = parser.parse_args()
    raise_fd_limit()

    with MariaDBServer(max_connections=151) as mariadb:
        mariadb.start()
        mariadb.load_schema()
        db = mariadb.connect(database=None)
        with db.cursor() as cur:   # an ordinary account: no extra connection beyond max_connections
            cur.execute("CREATE USER 'bench'@'127.0.0.1' IDENTIFIED BY 'bench'")
            cur.execute("GRANT ALL PRIVILEGES ON quintora.* TO 'bench'@'127.0.0.1'")
        config = dict(mariadb.config(), user="bench", password="bench")
        db_args = ["--db-host", config["host"], "--db-port", str(config["port"]), "--db-user", config["user"],
                   "--db-name", config["database"]]
        os.environ["CORVANE_DB_PASSWORD"] = config["password"]   # the example's password
        kinds = {
            "shared": [os.path.join(ROOT, "examples", "session_server.py"), "--port", "{port}"] + db_args,
            "per-connection": [os.path.join(ROOT, "tests", "apps", "session_db_app.py"), "{port}", config["host"],
                               str(config["port"]), config["user"], config["password"], config["database"]],
        }
        results = {kind: [] for kind in kinds}
        few = {kind: [] for kind in kinds}
        for r in range(args.rounds):
            order = list(kinds) if r % 2 == 0 else list(reversed(kinds))
            for clients, into in ((args.clients, results), (args.few, few)):
                for kind in order:
                    mariadb.truncate_all()
                    server = Server(kinds[kind], os.path.join(args.log_dir, f"session-pool-{kind}.log"))
                    try:
                        with db.cursor() as cur:
                            cur.execute("FLUSH STATUS")   # Max_used_connections starts from now
                        res = asyncio.run(one_round(f"ws://127.0.0.1:{server.port}", clients,
                                                    lambda: status(db, "Threads_connected") - 1))
                        res["max_used"] = status(db, "Max_used_connections") - 1
                    finally:
                        server.stop()
                    into[kind].append(res)
                    print(f"round {r + 1} {clients:>5} clients {kind:>14}: {res}", flush=True)
        db.close()

    print(f"\n{args.clients} clients, max_connections=151, {args.rounds} rounds "
          f"(median [lowest, highest]; database connections exclude the bench's own):")
    for kind, rows in results.items():
        line = ", ".join("%s %s [%s, %s]" % ((key,) + tuple(
            round(v, 2) for v in spread([row[key] for row in rows])))
            for key in ("served", "threads_connected", "max_used", "seconds"))
        print(f"  {kind:>14}: {line}")
    served = [row["served"] for rows in few.values() for row in rows]
    ratios = [s["seconds"] / p["seconds"] for s, p in zip(few["shared"], few["per-connection"])]
    print("  %d clients (served: %d to %d of them): wall time of the calls, shared / per-connection: "
          "%.2f [%.2f, %.2f]" % ((args.few, min(served), max(served)) + spread(ratios)))


if __name__ == "__main__":
    main()
