"""Session lookups per second: corvane's MySQL storage `get_session` against the same statement
and record building written with PyMySQL, on a throw-away MariaDB.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/session_bench.py [--duration S] [--rounds N]

`get_session` is the lookup every login-gated call makes. Both sides answer the same question
for random tokens of a table of --rows sessions:
  * corvane: one `MySQLSessionStorage` shared by all threads (pool_size = thread count, so the
    pool does not churn), each lookup being checkout with ping, the search, the record, and the
    rollback-and-return of the connection;
  * PyMySQL: one connection per thread (what a Python user would write), each lookup being
    `execute` of the same SELECT with the token filter, `fetchall` and a dict per row.
Each round measures both, with 1 and with 8 threads, for --duration seconds each, in alternating
order; the ratio corvane/PyMySQL is taken within each round. Printed: the median rate of each
side and the median ratio with its spread (lowest and highest round). Not a test: nothing passes
or fails.
"""
import argparse
import os
import secrets
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import pymysql  # noqa: E402

from services.mariadb import MariaDBServer  # noqa: E402
from corvane.session.storage.mysql import MySQLSessionStorage  # noqa: E402

THREADS = (1, 8)
SELECT = ("SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,`update_time`,"
          "`user_name` FROM `quintora`.session_state WHERE `cookie_id` <=> %s")


def fill(server, count):
    tokens = [secrets.token_hex() for _ in range(count)]
    conn = server.connect()
    with conn.cursor() as cur:
        cur.executemany("INSERT INTO session_state(cookie_id, host, host_type, port, user_name, is_loggedIn) "
                        "VALUES(%s, '127.0.0.1', 'tcp', '5555', 'bench', 1)", [(t,) for t in tokens])
    conn.close()
    return tokens


def corvane_side(server, threads):
    store = MySQLSessionStorage(server.config(), pool_size=threads)

    def make():
        def lookup(token):
            return store.get_session(token)
        return lookup, lambda: None
    return make


def pymysql_side(server, threads):
    def make():
        conn = pymysql.connect(host=server.host, port=server.port, user=server.user, password=server.password,
                               database="quintora", charset="utf8mb4")

        def lookup(token):
            with conn.cursor() as cur:
                cur.execute(SELECT, (token,))
                names = [d[0] for d in cur.description]
                found = [dict(zip(names, row)) for row in cur.fetchall()]
            return found[0] if found else None
        return lookup, conn.close
    return make


def measure(make, threads, tokens, duration):
    """Lookups per second of `threads` threads for `duration` seconds."""
    counts = [0] * threads
    ready = threading.Barrier(threads + 1)
    stop = threading.Event()
    errors = []

    def run(i):
        lookup, done = make()
        rng = secrets.SystemRandom()
        lookup(tokens[0])  # warm: the connection exists before the clock starts
        ready.wait()
        n = 0
        try:
            while not stop.is_set():
                if lookup(rng.choice(tokens)) is None:
                    raise AssertionError("a stored session was not found")
                n += 1
        except Exception as e:  # reported after the round
            errors.append(e)
        counts[i] = n
        done()

    workers = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    ready.wait()
    start = time.perf_counter()
    time.sleep(duration)
    stop.set()
    for w in workers:
        w.join()
    elapsed = time.perf_counter() - start
    if errors:
        raise errors[0]
    return sum(counts) / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--duration", type=float, default=1.5, help="seconds per measurement")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rows", type=int, default=2000, help="session rows in the table")
    args = parser.parse_args()

    with MariaDBServer() as server:
        server.start()
        server.load_schema()
        tokens = fill(server, args.rows)
        rates = {(side, t): [] for side in ("corvane", "pymysql") for t in THREADS}
        ratios = {t: [] for t in THREADS}
        for r in range(args.rounds):
            for t in THREADS:
                order = ("corvane", "pymysql") if r % 2 == 0 else ("pymysql", "corvane")
                got = {}
                for side in order:
                    make = (corvane_side if side == "corvane" else pymysql_side)(server, t)
                    got[side] = measure(make, t, tokens, args.duration)
                    rates[(side, t)].append(got[side])
                ratios[t].append(got["corvane"] / got["pymysql"])
                print(f"round {r + 1}, {t} thread(s): corvane {got['corvane']:,.0f}/s, "
                      f"pymysql {got['pymysql']:,.0f}/s, ratio {ratios[t][-1]:.2f}", flush=True)
        print()
        print(f"get_session lookups per second, {args.rounds} rounds of {args.duration}s, "
              f"{args.rows} rows (median; ratio spread min-max):")
        for t in THREADS:
            c = statistics.median(rates[("corvane", t)])
            p = statistics.median(rates[("pymysql", t)])
            print(f"  {t} thread(s): corvane {c:,.0f}/s  pymysql {p:,.0f}/s  ratio {statistics.median(ratios[t]):.2f}"
                  f" ({min(ratios[t]):.2f}-{max(ratios[t]):.2f})")


if __name__ == "__main__":
    main()
