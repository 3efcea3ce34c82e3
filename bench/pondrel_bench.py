"""pondrel against PyMySQL: point selects by primary key and single-row inserts per second.

Both drivers run on the same throw-away MariaDB server (started here, removed at the end), the
same tables and the same number of connections, one per thread, with 1 and with 8 threads.
Rounds are interleaved (the order of the two drivers alternates from round to round); each
figure is the median over the rounds, and the ratio's spread is the range of the per-round
ratios (pondrel's rate in a round divided by PyMySQL's in the same round).

A single-row insert is one INSERT and its COMMIT (autocommit is off in both drivers).

    PYTHONPATH=build/python /usr/bin/python3 bench/pondrel_bench.py [--rounds 7] [--seconds 1.5]
"""
import argparse
import os
import random
import statistics
import sys
import threading
import time

import pymysql

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
if not os.environ.get("PYTHONPATH"):
    sys.path.insert(0, os.path.join(os.path.dirname(HERE), "build", "python"))

from services.mariadb import MariaDBServer  # noqa: E402
from pondrel.Access import Access  # noqa: E402
from pondrel.Connection import Connection  # noqa: E402

ROWS = 10000
SELECT = "SELECT `id`,`name`,`value`,`n`,`created` FROM `bench`.kv WHERE `id` = %s"
INSERT = "INSERT INTO `bench`.ins(`name`,`value`,`n`) VALUES(%s,%s,%s)"


def setup_schema(server):
    conn = server.connect(database=None)
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE DATABASE bench CHARACTER SET utf8mb4")
            cur.execute("CREATE TABLE bench.kv (id INT PRIMARY KEY, name VARCHAR(64), value VARCHAR(255), "
                        "n INT, created DATETIME) ENGINE=InnoDB")
            cur.execute("CREATE TABLE bench.ins (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(64), "
                        "value VARCHAR(255), n INT) ENGINE=InnoDB")
            batch = [(i, f"name-{i}", f"value {i} " + "x" * 40, i * 7, "2024-01-02 03:04:05")
                     for i in range(1, ROWS + 1)]
            cur.executemany("INSERT INTO bench.kv VALUES (%s,%s,%s,%s,%s)", batch)
    finally:
        conn.close()


# ---------------------------------------------------------------- the two drivers

class PondrelDriver:
    name = "pondrel"

    def __init__(self, server):
        self.cfg = dict(server.config(database="bench"))

    def connect(self):
        return Connection.create("mysqlconnector", self.cfg)

    @staticmethod
    def select(conn, key):
        return Access.select(conn, SELECT, 0, (key,))[1]

    @staticmethod
    def insert(conn, values):
        Access.insert_one(conn, INSERT, values)
        conn.commit()

    @staticmethod
    def close(conn):
        conn.close()


class PyMySQLDriver:
    name = "pymysql"

    def __init__(self, server):
        self.server = server

    def connect(self):
        return pymysql.connect(host=self.server.host, port=self.server.port, user=self.server.user,
                               password=self.server.password, database="bench", charset="utf8mb4",
                               autocommit=False)

    @staticmethod
    def select(conn, key):
        with conn.cursor() as cur:
            cur.execute(SELECT, (key,))
            return cur.fetchall()

    @staticmethod
    def insert(conn, values):
        with conn.cursor() as cur:
            cur.execute(INSERT, values)
        conn.commit()

    @staticmethod
    def close(conn):
        conn.close()


# ---------------------------------------------------------------- one measurement

def measure(driver, conns, op, seconds):
    """Operations per second of `op` with one thread per connection."""
    counts = [0] * len(conns)
    start = threading.Barrier(len(conns) + 1)
    stop = threading.Event()
    failures = []

    def work(i, conn):
        rnd = random.Random(i)
        n = 0
        start.wait()
        try:
            if op == "select":
                while not stop.is_set():
                    rows = driver.select(conn, rnd.randint(1, ROWS))
                    assert len(rows) == 1
                    n += 1
            else:
                while not stop.is_set():
                    driver.insert(conn, (f"t{i}", "some value text", n))
                    n += 1
        except Exception as e:  # reported after the round
            failures.append(e)
        counts[i] = n

    threads = [threading.Thread(target=work, args=(i, c)) for i, c in enumerate(conns)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    if failures:
        raise failures[0]
    return sum(counts) / elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--seconds", type=float, default=1.5, help="length of one measurement")
    ap.add_argument("--threads", type=int, nargs="+", default=[1, 8])
    args = ap.parse_args()

    with MariaDBServer() as server:
        server.start()
        setup_schema(server)
        drivers = [PondrelDriver(server), PyMySQLDriver(server)]
        results = {}  # (op, threads, driver) -> [rate per round]
        for threads in args.threads:
            pools = {d.name: [d.connect() for _ in range(threads)] for d in drivers}
            try:
                for op in ("select", "insert"):
                    for d in drivers:  # warm-up: caches, buffer pool, prepared statements
                        measure(d, pools[d.name], op, min(0.5, args.seconds))
                    for r in range(args.rounds):
                        order = drivers if r % 2 == 0 else drivers[::-1]
                        for d in order:
                            rate = measure(d, pools[d.name], op, args.seconds)
                            results.setdefault((op, threads, d.name), []).append(rate)
            finally:
                for d in drivers:
                    for c in pools[d.name]:
                        d.close(c)

    print(f"pondrel vs PyMySQL, MariaDB on 127.0.0.1, {args.rounds} interleaved rounds of "
          f"{args.seconds}s, {os.cpu_count()} CPUs")
    print(f"{'operation':<14}{'threads':>8}{'pondrel/s':>12}{'pymysql/s':>12}{'ratio':>8}   spread (min-max)")
    for op in ("select", "insert"):
        for threads in args.threads:
            ours = results[(op, threads, "pondrel")]
            theirs = results[(op, threads, "pymysql")]
            ratios = [a / b for a, b in zip(ours, theirs)]
            label = "point select" if op == "select" else "insert+commit"
            print(f"{label:<14}{threads:>8}{statistics.median(ours):>12.0f}{statistics.median(theirs):>12.0f}"
                  f"{statistics.median(ratios):>8.2f}   {min(ratios):.2f}-{max(ratios):.2f}")


if __name__ == "__main__":
    main()
