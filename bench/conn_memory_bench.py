"""Resident memory per idle connection of the example servers and of the structural twin.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/conn_memory_bench.py [--connections N]
        [--clients K] [--rounds R] [--only TEXT]

For each server (the plain example examples/server.py; the session example
examples/session_server.py with its in-memory store; the users example examples/users_server.py
without CORVANE_USERS and with one user; the pure-Python twin of bench/rpc_bench.py, which
schedules calls as corvane must and holds nothing else per connection) a fresh server process is
started on a free port of 127.0.0.1, warmed up by 50 connections opened and closed, and its
resident memory (VmRSS of /proc/PID/status) read; then K client processes open N connections
between them (raw sockets doing the WebSocket opening handshake, answering the server's pings,
sending nothing else), and once all are open and the server's memory has settled it is read
again. Printed: the difference divided by N, in KiB per connection (median and range of the
rounds, a fresh server each round). Not a test: nothing passes or fails.

Every connection takes a file descriptor in the server and one in a client: both raise their
RLIMIT_NOFILE soft limit to the hard limit. When the hard limit does not allow N connections (the
server also needs some descriptors of its own), the run uses the largest count it allows and says
so.
"""
import argparse
import asyncio
import base64
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import time

HOST = "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SPARE_FDS = 200  # descriptors a server process needs besides its connections

ONE_USER = "ann:ann-password:ann@example.org"
SERVERS = (
    ("plain (examples/server.py)", ["examples/server.py", "{port}"], {}),
    ("session, in memory (examples/session_server.py)",
     ["examples/session_server.py", "--host", HOST, "--port", "{port}"], {}),
    ("users, no CORVANE_USERS (examples/users_server.py)",
     ["examples/users_server.py", "--host", HOST, "--port", "{port}"], {"CORVANE_USERS": ""}),
    ("users, one user (examples/users_server.py)",
     ["examples/users_server.py", "--host", HOST, "--port", "{port}"], {"CORVANE_USERS": ONE_USER}),
    ("twin (bench/rpc_bench.py)", ["bench/rpc_bench.py", "--serve-twin", "{port}"], {}),
)


def raise_fd_limit():
    """Soft RLIMIT_NOFILE up to the hard limit; returns the new soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


# ---- client processes ----------------------------------------------------------------------------

class Conn:
    """One idle WebSocket client connection: the opening handshake, then pongs for pings."""

    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer

    @classmethod
    async def open(cls, port):
        reader, writer = await asyncio.open_connection(HOST, port)
        key = base64.b64encode(os.urandom(16)).decode()
        writer.write(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (HOST, port, key)).encode())
        head = await reader.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101"):
            writer.close()
            raise RuntimeError("handshake refused: %r" % head[:60])
        return cls(reader, writer)

    async def serve(self):
        try:
            while True:
                b0, b1 = await self.reader.readexactly(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", await self.reader.readexactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
                payload = await self.reader.readexactly(n)
                opcode = b0 & 0x0F
                if opcode == 0x9:  # ping: pong with the same payload (masked, as a client must)
                    mask = os.urandom(4)
                    masked = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
                    self.writer.write(bytes([0x8A, 0x80 | len(payload)]) + mask + masked)
                elif opcode == 0x8:
                    return
        except (asyncio.IncompleteReadError, ConnectionError):
            return


async def client_main(port, count):
    raise_fd_limit()
    conns = []
    sem = asyncio.Semaphore(64)

    async def one():
        for attempt in range(50):
            async with sem:
                try:
                    conns.append(await Conn.open(port))
                    return
                except (OSError, RuntimeError, asyncio.IncompleteReadError):
                    await asyncio.sleep(0.05 * (attempt + 1))
        raise RuntimeError("could not open a connection")

    await asyncio.gather(*(one() for _ in range(count)))
    tasks = [asyncio.create_task(c.serve()) for c in conns]
    print("ready", len(conns), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.readline)  # the parent says when to close
    for c in conns:
        c.writer.close()
    for t in tasks:
        t.cancel()
    await asyncio.gather(*tasks, return_exceptions=True)


# ---- the measurement -----------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def start_server(argv, extra_env, env):
    port = free_port()
    server_env = dict(env, **extra_env)
    args = [a.format(port=port) for a in argv]
    proc = subprocess.Popen(
        ["/usr/bin/python3"] + args, cwd=ROOT, env=server_env, stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=lambda: (signal.signal(signal.SIGINT, signal.SIG_DFL), raise_fd_limit()))
    end = time.monotonic() + 30
    while time.monotonic() < end:
        if proc.poll() is not None:
            sys.exit("%s exited with %s" % (" ".join(args), proc.returncode))
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("%s did not start" % " ".join(args))


def stop(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def settled_rss(pid, quiet=1.0, limit=30.0):
    """VmRSS once it has not grown for `quiet` seconds (or after `limit` seconds)."""
    end = time.monotonic() + limit
    last = rss_kib(pid)
    still_since = time.monotonic()
    while time.monotonic() < end:
        time.sleep(0.2)
        now = rss_kib(pid)
        if now > last:
            last, still_since = now, time.monotonic()
        elif time.monotonic() - still_since >= quiet:
            break
    return rss_kib(pid)


def open_clients(port, count, clients, env):
    """Client processes holding `count` connections between them, all open on return."""
    shares = [count // clients + (1 if i < count % clients else 0) for i in range(clients)]
    procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), "--client", str(port), str(n)],
                              env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
             for n in shares if n]
    opened = 0
    for p in procs:
        line = p.stdout.readline().split()
        if not line or line[0] != "ready":
            for q in procs:
                q.kill()
            sys.exit("a client process failed")
        opened += int(line[1])
    return procs, opened


def close_clients(procs):
    for p in procs:
        try:
            p.stdin.write("close\n")
            p.stdin.flush()
        except BrokenPipeError:
            pass
    for p in procs:
        try:
            p.wait(60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def measure(argv, extra_env, count, clients, env):
    """KiB of server RSS per idle connection, one fresh server."""
    proc, port = start_server(argv, extra_env, env)
    try:
        warm, _ = open_clients(port, 50, 1, env)  # first connections load what connections use
        close_clients(warm)
        before = settled_rss(proc.pid)
        procs, opened = open_clients(port, count, clients, env)
        try:
            after = settled_rss(proc.pid)
            if proc.poll() is not None:
                sys.exit("server exited while the connections were open")
        finally:
            close_clients(procs)
        return (after - before) / opened, before, after
    finally:
        stop(proc)


def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--connections", type=int, default=10000, help="idle connections (default 10000)")
    parser.add_argument("--clients", type=int, default=4, help="client processes (default 4)")
    parser.add_argument("--rounds", type=int, default=3, help="fresh servers per figure (default 3)")
    parser.add_argument("--only", default="", help="measure only the servers whose label holds this text")
    opts = parser.parse_args()

    env = dict(os.environ)
    try:
        import corvane
        pkg = os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))
        env["PYTHONPATH"] = os.pathsep.join(p for p in (pkg, env.get("PYTHONPATH")) if p)
    except ImportError:
        sys.exit("corvane is not importable: set PYTHONPATH to <build>/python")

    limit = raise_fd_limit()
    count = opts.connections
    allowed = min(limit - SPARE_FDS, (limit - SPARE_FDS) * opts.clients)
    if count > allowed:
        print("RLIMIT_NOFILE hard limit %d: measuring %d connections instead of %d" % (limit, allowed, count))
        count = allowed
    servers = [s for s in SERVERS if opts.only in s[0]]
    results = {label: [] for label, _, _ in servers}
    rss = {label: [] for label, _, _ in servers}
    for r in range(opts.rounds):
        for label, argv, extra_env in (servers if r % 2 == 0 else servers[::-1]):
            per, before, after = measure(argv, extra_env, count, opts.clients, env)
            results[label].append(per)
            rss[label].append((before, after))
    print("%d idle connections from %d client processes, %d rounds (a fresh "
          "server each); server VmRSS" % (count, opts.clients, opts.rounds))
    print("%-64s %8s %18s %22s" % ("server", "KiB/conn", "range", "RSS before/after MiB"))
    twin = median(results[SERVERS[-1][0]]) if SERVERS[-1][0] in results else None
    for label, _, _ in servers:
        v = results[label]
        shown = label
        before = median([b for b, _ in rss[label]]) / 1024
        after = median([a for _, a in rss[label]]) / 1024
        ratio = "" if twin is None else "  %.2fx twin" % (median(v) / twin)
        print("%-64s %8.2f %8.2f-%-9.2f %10.1f / %-9.1f%s" % (shown, median(v), min(v), max(v), before, after,
                                                             ratio))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        asyncio.run(client_main(int(sys.argv[2]), int(sys.argv[3])))
    else:
        main()
