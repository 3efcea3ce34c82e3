"""Memory of the session server under hostile frames: examples/session_server.py, over MySQL (a
throw-away MariaDB) and in memory, fed --frames frames that are all refused or fail somewhere,
while its resident set size is sampled.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/hostile_frames.py [--frames N] [--storage mysql|memory|both]

Frames, in rotation: malformed JSON, JSON of the wrong shape and types, unknown function names,
garbage and oversized msgpack (truncated containers, huge declared lengths, deep nesting,
random bytes), session RPCs with missing, surplus and wrongly typed arguments, and session RPCs
with well-typed junk (unknown tokens, wrong passwords, bogus reset codes, profile calls without
login). --clients connections send at once; each connection is replaced by a new one after
--per-connection frames (and whenever the server closes it), so connection set-up and tear-down
are exercised too (a large --per-connection keeps the connections for the whole run, so the
rate limit refuses most session RPCs after their first 100 a minute; --without leaves a kind of
frame out). The server's VmRSS is read from /proc every --sample frames.

Printed: the RSS curve (frames, MB) per storage, and the growth over the second half of the run in
bytes per frame (the first half includes warm-up: pools, caches, allocator arenas). Not a test:
nothing passes or fails. The server logs go to a file under the temporary directory (their size
is printed too).
"""
import argparse
import asyncio
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import msgpack  # noqa: E402
import websockets  # noqa: E402

EXAMPLE = os.path.join(ROOT, "examples", "session_server.py")

SESSION_RPCS = ["startSessionIfNotStarted", "getSessionId", "getNewSessionId", "isLoggedIn", "logOut",
                "validateLogin", "checkIfUsernameExists", "registerLogin", "registerLoginShort", "forgotPassword",
                "resetPassword", "getUserProfile", "updateUserProfile"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    raise RuntimeError("no VmRSS")


def junk_text(rng, n=None):
    n = rng.randint(0, 40) if n is None else n
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-_.@") for _ in range(n))


def token(rng):
    return "%064x" % rng.getrandbits(256)


def junk_call(rng, i):
    """A session RPC with well-typed junk arguments."""
    name = rng.choice(["validateLogin", "isLoggedIn", "getUserProfile", "updateUserProfile", "resetPassword",
                       "forgotPassword", "checkIfUsernameExists", "startSessionIfNotStarted", "logOut",
                       "getSessionId", "registerLogin", "registerLoginShort"])
    t = token(rng)
    args = {
        "validateLogin": dict(sessionid=t, username=junk_text(rng), password=junk_text(rng), remember=False,
                              currentUrl="/", afterLoginUrl="/"),
        "isLoggedIn": dict(sessionid=t),
        "getUserProfile": dict(sessionid=t),
        "updateUserProfile": dict(sessionid=t, first="a", middle="b", last="c", email="d", street="e", city="f",
                                  country="g", zip="h", line2="i", sm_img="j", lg_img="k"),
        "resetPassword": dict(sessionid=t, reset_password_request_code=junk_text(rng, 22), new_password="x",
                              repeat_password="x"),
        "forgotPassword": dict(sessionid=t, email=junk_text(rng) + "@nowhere.test"),
        "checkIfUsernameExists": dict(username=junk_text(rng)),
        "startSessionIfNotStarted": dict(sessionid=t),
        "logOut": {},
        "getSessionId": {},
        # registrations that fail before anything is stored: a password that is not text
        "registerLogin": dict(sessionid=t, username=junk_text(rng), password=12345, first="", middle="", last="",
                              email="x", street="", city="", country=""),
        "registerLoginShort": dict(sessionid=t, username=junk_text(rng), password=None, email="x"),
    }[name]
    return json.dumps({"funcName": "Mardonel." + name, "args": args, "callId": i})


def bad_args_call(rng, i):
    name = "Mardonel." + rng.choice(SESSION_RPCS)
    kind = rng.randrange(5)
    if kind == 0:
        args = {}
    elif kind == 1:
        args = {"sessionid": rng.choice([5, None, [], {"a": 1}, 1.5, True]), "bogus": junk_text(rng)}
    elif kind == 2:
        args = [1, 2, 3]
    elif kind == 3:
        args = {junk_text(rng, 8): junk_text(rng) for _ in range(rng.randint(1, 6))}
    else:
        args = "not-a-map"
    return json.dumps({"funcName": name, "args": args, "callId": i})


def garbage_msgpack(rng, i):
    kind = rng.randrange(8)
    if kind == 0:
        return bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
    if kind == 1:  # a map that promises more entries than it has
        return b"\x8f" + msgpack.packb("funcName") + msgpack.packb("Mardonel.isLoggedIn")
    if kind == 2:  # a str32 declaring 4 GB
        return b"\xdb\xff\xff\xff\xff" + b"x" * 16
    if kind == 3:  # an array32 declaring 4 billion elements
        return b"\xdd\xff\xff\xff\xff" + b"\x01" * 8
    if kind == 4:  # deep nesting
        return b"\x91" * 5000 + b"\x01"
    if kind == 5:  # oversized: a valid call with a huge junk argument
        return msgpack.packb({"funcName": "Mardonel.isLoggedIn", "args": {"sessionid": "x" * 300_000},
                              "callId": i})
    if kind == 6:  # wrong shape in valid msgpack
        return msgpack.packb([{"funcName": 1}, None, b"\x00" * 10])
    return msgpack.packb({"funcName": "Mardonel.getNewSessionId", "args": {"x": b"\xff" * 40}, "callId": i},
                         use_bin_type=True)


KINDS = ["malformed-json", "wrong-shape", "unknown-names", "garbage-msgpack", "bad-args", "login-gated",
         "junk-calls", "junk-calls"]


def hostile_frame(rng, i, without=()):
    """(payload, is_text) of frame i; a kind named in `without` is replaced by junk calls."""
    kind = i % 8
    if KINDS[kind] in without:
        kind = 6
    if kind == 0:  # malformed JSON
        return rng.choice(['{"funcName": ', "{]", "null", "[1,2", '{"funcName":"x","args":{,}}', "\x00\x01",
                           '"' + junk_text(rng)]), True
    if kind == 1:  # wrong shape and types
        return json.dumps(rng.choice([{"funcName": 5, "args": {}, "callId": i}, {"args": {}, "callId": i},
                                      {"funcName": None}, [1, 2], 42, {"funcName": ["a"], "args": None},
                                      {"funcName": "Mardonel.isLoggedIn", "args": {"sessionid": "t"},
                                       "callId": {"nested": [1, 2]}}])), True
    if kind == 2:  # unknown names
        return json.dumps({"funcName": "Nope.f%d" % rng.randrange(10 ** 9), "args": {}, "callId": i}), True
    if kind == 3:
        return garbage_msgpack(rng, i), False
    if kind == 4:
        return bad_args_call(rng, i), True
    if kind == 5:  # login-gated app method without login
        return json.dumps({"funcName": "SessionServer.whoami", "args": {}, "callId": i}), True
    return junk_call(rng, i), True


async def feed(url, total, clients, per_connection, sample, pid, curve, without):
    sent = 0
    closed_by_server = 0
    lock = asyncio.Lock()
    next_sample = sample

    async def one(worker):
        nonlocal sent, closed_by_server, next_sample
        rng = random.Random(worker)
        while True:
            try:
                async with websockets.connect(url, max_size=None, ping_interval=None, close_timeout=2) as ws:
                    async def drain():
                        async for _ in ws:
                            pass
                    reader = asyncio.ensure_future(drain())
                    try:
                        for k in range(per_connection):
                            async with lock:
                                if sent >= total:
                                    return
                                sent += 1
                                i = sent
                                if i >= next_sample:
                                    curve.append((i, rss_mb(pid)))
                                    next_sample += sample
                            payload, is_text = hostile_frame(rng, i, without)
                            await ws.send(payload)
                            if k % 200 == 199:
                                pong = await ws.ping()
                                await asyncio.wait_for(pong, 30)
                    finally:
                        reader.cancel()
            except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
                closed_by_server += 1
                await asyncio.sleep(0.01)

    await asyncio.gather(*(one(w) for w in range(clients)))
    return closed_by_server


def start_server(port, extra, log_path, env):
    log = open(log_path, "wb")
    proc = subprocess.Popen([sys.executable, EXAMPLE, "--host", "127.0.0.1", "--port", str(port)] + extra,
                            stdout=log, stderr=subprocess.STDOUT, env=env, cwd=tempfile.gettempdir())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, log
        except OSError:
            if proc.poll() is not None:
                raise RuntimeError("server exited: see %s" % log_path)
            time.sleep(0.1)
    proc.kill()
    raise RuntimeError("server did not start")


def run_storage(storage, args, db):
    port = free_port()
    extra = []
    if storage == "mysql":
        cfg = db.config()
        extra = ["--db-host", cfg["host"], "--db-port", str(cfg["port"]), "--db-user", cfg["user"],
                 "--db-name", "quintora"]
    env = {k: v for k, v in os.environ.items() if not k.startswith("CORVANE_")}
    if storage == "mysql":
        env["CORVANE_DB_PASSWORD"] = cfg.get("password") or ""
    log_path = os.path.join(tempfile.gettempdir(), "hostile-%s-%d.log" % (storage, os.getpid()))
    proc, log = start_server(port, extra, log_path, env)
    curve = [(0, rss_mb(proc.pid))]
    started = time.monotonic()
    try:
        closed = asyncio.run(feed("ws://127.0.0.1:%d" % port, args.frames, args.clients, args.per_connection,
                                  args.sample, proc.pid, curve, args.without))
        time.sleep(1.0)  # let the pool finish the last calls
        curve.append((args.frames, rss_mb(proc.pid)))
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
    elapsed = time.monotonic() - started
    if args.without:
        print("\nwithout: %s" % ", ".join(args.without))
    print("\n%s: %d frames in %.0fs (%.0f frames/s), %d connections ended by the server, log %.1f MB"
          % (storage, args.frames, elapsed, args.frames / elapsed, closed, os.path.getsize(log_path) / 1e6))
    print("  frames      RSS MB")
    for frames, mb in curve:
        print("  %8d  %8.1f" % (frames, mb))
    half = [p for p in curve if p[0] >= args.frames // 2]
    (f0, m0), (f1, m1) = half[0], curve[-1]
    if f1 > f0:
        print("  second half: %+.1f MB, %+.1f bytes/frame" % (m1 - m0, (m1 - m0) * 1024 * 1024 / (f1 - f0)))
    if args.keep_log:
        print("  server log kept: %s" % log_path)
    else:
        os.remove(log_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300_000)
    parser.add_argument("--storage", choices=["mysql", "memory", "both"], default="both")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--per-connection", type=int, default=1000)
    parser.add_argument("--sample", type=int, default=20_000)
    parser.add_argument("--without", action="append", default=[], choices=sorted(set(KINDS)),
                        help="leave a kind of frame out (junk calls take its place); may be repeated")
    parser.add_argument("--keep-log", action="store_true", help="keep the server's log file")
    args = parser.parse_args()
    storages = ["mysql", "memory"] if args.storage == "both" else [args.storage]
    if "mysql" in storages:
        from services.mariadb import MariaDBServer
        with MariaDBServer() as db:
            db.start()
            db.load_schema()
            for s in storages:
                run_storage(s, args, db)
    else:
        run_storage("memory", args, None)


if __name__ == "__main__":
    main()
