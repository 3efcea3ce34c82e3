"""Broadcast relay under load: ZeroMQ publications pushed to many WebSocket clients.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/broadcast_bench.py [--servers K] [--procs 6]
        [--rate 50] [--seconds 10] [--clients 1000] [--keys 100] [--per-key 10] [--many-rate R]
        [--scenario both|one|many] [--compression]

--servers K server processes started with run(..., ServerFactory=Brenvik)
(tests/apps/broadcast_app.py), each on a port of its own on 127.0.0.1 and each subscribed to the
same ZeroMQ PUB socket in this process; the WebSocket clients (websockets, compression off unless
--compression) are spread over the servers (client i on server i mod K) and over --procs client
processes. Two scenarios:
  1. --clients clients subscribed to one key; the publisher sends --rate frames per second for
     --seconds seconds;
  2. --keys keys with --per-key clients each; the publisher sends --many-rate (default --rate)
     frames per second on every key: the same number of pushes per second as scenario 1 at the
     defaults, through 100 subscription threads and pipes.
Every frame carries its sequence number and the publisher's CLOCK_MONOTONIC time (one clock for
every process of the machine); a client records the time at which its push arrives. Printed per
scenario: delivered fraction, lost and duplicated pushes, publish-to-receive latency p50/p95/p99
(over all pushes, and the spread of the per-client p95), and CPU use during the measured window:
of all the servers together (all their threads), of the busiest server and of the busiest client
process, with the machine's load average before and after and the share of the window in which
a server's threads were ready to run but waited for a CPU (a loaded machine, not the relay). A client process that stays well below
one full core was not what held the pushes back. Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import json
import multiprocessing as mp
import os
import resource
import signal
import socket
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(os.path.dirname(HERE), "tests", "apps", "broadcast_app.py")
HOST = "127.0.0.1"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """utime + stime of a process, all its threads, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_queue_wait(pid):
    """Seconds the threads of a process spent runnable but waiting for a CPU (schedstat)."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[1])
        except (OSError, IndexError, ValueError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def percentile(sorted_values, q):
    if not sorted_values:
        return float("nan")
    i = min(len(sorted_values) - 1, max(0, int(round(q / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[i]


# ------------------------------------------------------------------------------------------------
# client process
# ------------------------------------------------------------------------------------------------

def client_process(entries, address, compression, counters, results):
    """Connect one client per (server url, topic) entry, subscribe it, then record its pushes.

    counters: shared ints [subscribed, warmed, synced, finished]."""
    import msgpack
    import websockets

    async def one(url, topic, slot):
        ws = await websockets.connect(url, compression="deflate" if compression else None, max_queue=None,
                                      open_timeout=60)
        await ws.send(json.dumps({"funcName": "Relay.subscribe", "args": {"address": address, "topic": topic},
                                  "callId": 1}))
        while True:
            msg = msgpack.unpackb(await ws.recv(), raw=False)
            if msg.get("callId") == 1:
                break
        with counters.get_lock():
            counters[0] += 1
        warmed = synced = False
        seqs, lat = [], []
        while True:
            frame = await ws.recv()
            now = time.monotonic()
            msg = msgpack.unpackb(frame, raw=False)
            data = msg["args"]["data"]
            kind, _, rest = data.partition("|")[2].partition("|")
            if kind == "warm":
                if not warmed:
                    warmed = True
                    with counters.get_lock():
                        counters[1] += 1
            elif kind == "sync":
                if not synced:
                    synced = True
                    with counters.get_lock():
                        counters[2] += 1
            elif kind == "end":
                break
            elif synced:
                seq, _, sent = rest.partition("|")
                seqs.append(int(seq))
                lat.append(now - float(sent))
        with counters.get_lock():
            counters[3] += 1
        slot.update(topic=topic, seqs=seqs, lat=lat)
        # a closed connection stays subscribed: leave first
        await ws.send(json.dumps({"funcName": "Relay.leave", "args": {}, "callId": 2}))
        while msgpack.unpackb(await ws.recv(), raw=False).get("callId") != 2:
            pass
        await ws.close()

    async def main():
        slots = [dict() for _ in entries]
        tasks = []
        for i, ((url, topic), slot) in enumerate(zip(entries, slots)):
            tasks.append(asyncio.ensure_future(one(url, topic, slot)))
            if i % 50 == 49:
                await asyncio.sleep(0.05)  # gentle on the server's accept queue
        samples = []

        async def sample():
            while True:
                u = resource.getrusage(resource.RUSAGE_SELF)
                samples.append((time.monotonic(), u.ru_utime + u.ru_stime))
                await asyncio.sleep(0.25)

        sampler = asyncio.ensure_future(sample())
        await asyncio.gather(*tasks)
        sampler.cancel()
        return slots, samples

    slots, samples = asyncio.run(main())
    results.put({"clients": slots, "cpu_samples": samples})


def window_share(samples, t0, t1):
    """CPU share of one process over [t0, t1] from its (time, cpu seconds) samples."""
    inside = [s for s in samples if t0 <= s[0] <= t1]
    if len(inside) < 2:
        return float("nan")
    return (inside[-1][1] - inside[0][1]) / (inside[-1][0] - inside[0][0])


def floor_process(address, topic, ready, results):
    """The machine's own floor: publish-to-receive latency of a plain pyzmq SUB socket on a
    thread of its own, for the same publications, without any relay."""
    import threading

    import zmq

    ctx = zmq.Context()
    sub = ctx.socket(zmq.SUB)
    sub.connect(address)
    sub.setsockopt_string(zmq.SUBSCRIBE, topic + "|")
    lat = []

    def receive():
        while True:
            data = sub.recv_string()
            now = time.monotonic()
            kind, _, rest = data.partition("|")[2].partition("|")
            if kind == "end":
                return
            if kind == "data":
                lat.append(now - float(rest.partition("|")[2]))

    t = threading.Thread(target=receive)
    t.start()
    ready.set()
    t.join()
    sub.close()
    ctx.term()
    results.put(sorted(lat))


# ------------------------------------------------------------------------------------------------
# one scenario
# ------------------------------------------------------------------------------------------------

def rpc(url, calls):
    """Make the calls on one new connection; the answers in order."""
    import msgpack
    import websockets

    async def go():
        answers = []
        async with websockets.connect(url, compression=None, max_size=None) as ws:
            for i, (name, args) in enumerate(calls, start=1):
                await ws.send(json.dumps({"funcName": name, "args": args, "callId": i}))
                while True:
                    msg = msgpack.unpackb(await ws.recv(), raw=False)
                    if msg.get("callId") == i:
                        break
                answers.append(msg["return"])
        return answers

    return asyncio.run(go())


def wait_count(counter_index, counters, target, limit, what):
    end = time.monotonic() + limit
    while counters[counter_index] < target:
        if time.monotonic() > end:
            raise SystemExit("%s: %d of %d within %.0fs" % (what, counters[counter_index], target, limit))
        time.sleep(0.01)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def scenario(name, servers, pub, address, topics_per_client, args):
    ctx = mp.get_context("spawn")
    counters = ctx.Array("i", 4)
    results = ctx.Queue()
    topics = sorted(set(topics_per_client))
    server = servers[0]
    entries = [(servers[i % len(servers)].url, topic) for i, topic in enumerate(topics_per_client)]
    shares = [entries[i::args.procs] for i in range(args.procs)]
    procs = [ctx.Process(target=client_process, args=(share, address, args.compression, counters, results),
                         daemon=True) for share in shares if share]
    for p in procs:
        p.start()
    floor_ready, floor_results = ctx.Event(), ctx.Queue()
    floor = ctx.Process(target=floor_process, args=(address, topics[0], floor_ready, floor_results), daemon=True)
    floor.start()
    floor_ready.wait(30)
    total = len(topics_per_client)
    wait_count(0, counters, total, 120, "subscribed")
    # the server-side probe: subscribed last, so it sees when the relay finished a frame's pushes
    probe_topics = topics[:1]
    rpc(server.url, [("Relay.probe", {"address": address, "topic": t}) for t in probe_topics])

    # past the slow joiner: repeat a warm-up frame on every topic until every client has one
    end = time.monotonic() + 30
    while counters[1] < total:
        for t in topics:
            pub.send_string("%s|warm|" % t)
        time.sleep(0.05)
        if time.monotonic() > end:
            raise SystemExit("warm-up: %d of %d" % (counters[1], total))
    for t in topics:
        pub.send_string("%s|sync|" % t)
    wait_count(2, counters, total, 30, "synced")
    time.sleep(0.2)

    frames = int(args.rate * args.seconds)
    load_before = load_average()
    server_cpu0, t0 = [cpu_seconds(s.proc.pid) for s in servers], time.monotonic()
    server_wait0 = [run_queue_wait(s.proc.pid) for s in servers]
    start = time.monotonic()
    for seq in range(frames):
        for t in topics:
            pub.send_string("%s|data|%d|%.6f" % (t, seq, time.monotonic()))
        delay = start + (seq + 1) / args.rate - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    time.sleep(1.0)  # what is still in flight
    server_cpu1, t1 = [cpu_seconds(s.proc.pid) for s in servers], time.monotonic()
    server_wait1 = [run_queue_wait(s.proc.pid) for s in servers]
    load_after = load_average()
    for t in topics:
        pub.send_string("%s|end|" % t)

    gathered = []
    for _ in procs:
        gathered.append(results.get(timeout=120))
    for p in procs:
        p.join(30)
    floor_lat = floor_results.get(timeout=30)
    floor.join(30)
    probe_lat = rpc(server.url, [("Relay.probe_report", {"address": address, "topic": t}) for t in probe_topics])[0]

    lat_all, per_client_p95 = [], []
    delivered = lost = dup = 0
    for part in gathered:
        for c in part["clients"]:
            seqs = c["seqs"]
            unique = set(seqs)
            delivered += len(unique)
            lost += frames - len(unique & set(range(frames)))
            dup += len(seqs) - len(unique)
            lat = sorted(c["lat"])
            lat_all.extend(lat)
            per_client_p95.append(percentile(lat, 95))
    lat_all.sort()
    per_client_p95.sort()
    expected = frames * total
    busiest = max(window_share(part["cpu_samples"], t0, t1) for part in gathered)
    print("\n== %s: %d clients on %d key(s) over %d server process(es), %d frames/s per key for %.0f s "
          "(%d pushes expected)" % (name, total, len(topics), len(servers), args.rate, args.seconds, expected))
    print("delivered fraction %.6f   lost %d   duplicates %d" % (delivered / expected, lost, dup))
    print("latency ms  p50 %.2f  p95 %.2f  p99 %.2f  max %.2f" % tuple(
        1000 * x for x in (percentile(lat_all, 50), percentile(lat_all, 95), percentile(lat_all, 99),
                           lat_all[-1] if lat_all else float("nan"))))
    print("server side (first server): relay done with a frame's pushes (key %s) ms  p50 %.2f  p95 %.2f  p99 %.2f" % (
        (probe_topics[0],) + tuple(1000 * percentile(probe_lat, q) for q in (50, 95, 99))))
    print("floor (plain SUB socket, same publications) ms  p50 %.2f  p95 %.2f  p99 %.2f" % tuple(
        1000 * percentile(floor_lat, q) for q in (50, 95, 99)))
    print("per-client p95 ms  best %.2f  median %.2f  worst %.2f" % (
        1000 * per_client_p95[0], 1000 * statistics.median(per_client_p95), 1000 * per_client_p95[-1]))
    shares_used = [(b - a) / (t1 - t0) for a, b in zip(server_cpu0, server_cpu1)]
    print("server CPU %.0f%% of one core over the window, all %d server(s) together; busiest server %.0f%%; "
          "busiest of %d client processes %.0f%%"
          % (100 * sum(shares_used), len(servers), 100 * max(shares_used), len(procs), 100 * busiest))
    waits = [(b - a) / (t1 - t0) for a, b in zip(server_wait0, server_wait1)]
    print("servers waiting for a CPU (runnable, not running): %.0f%% of the window on the worst server; "
          "load average before %s, after %s (%d cores)"
          % (100 * max(waits), load_before, load_after, os.cpu_count()))
    return {"delivered": delivered / expected, "lost": lost, "dup": dup,
            "p50": percentile(lat_all, 50), "p95": percentile(lat_all, 95), "p99": percentile(lat_all, 99),
            "server_cpu": sum(shares_used)}


class Server:
    def __init__(self):
        self.port = free_port()
        self.url = "ws://%s:%d" % (HOST, self.port)
        env = dict(os.environ)
        self.proc = subprocess.Popen(["/usr/bin/python3", APP, str(self.port), "WARNING"], env=env,
                                     preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        end = time.monotonic() + 15
        while True:
            try:
                socket.create_connection((HOST, self.port), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > end:
                    raise SystemExit("server did not start")
                time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(15)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--servers", type=int, default=1, help="server processes, each on a port of its own")
    ap.add_argument("--procs", type=int, default=6)
    ap.add_argument("--rate", type=float, default=50)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--clients", type=int, default=1000)
    ap.add_argument("--keys", type=int, default=100)
    ap.add_argument("--per-key", type=int, default=10)
    ap.add_argument("--many-rate", type=float, default=None,
                    help="frames per second on every key in the many-keys scenario (default: --rate)")
    ap.add_argument("--scenario", choices=["both", "one", "many"], default="both")
    ap.add_argument("--compression", action="store_true", help="let the clients offer permessage-deflate")
    args = ap.parse_args()

    import zmq

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    pub.setsockopt(zmq.SNDHWM, 100000)
    port = pub.bind_to_random_port("tcp://" + HOST)
    address = "tcp://%s:%d" % (HOST, port)

    servers = []
    try:
        for _ in range(args.servers):
            servers.append(Server())
        if args.scenario in ("both", "one"):
            scenario("one key", servers, pub, address, ["one"] * args.clients, args)
        if args.scenario in ("both", "many"):
            per_client = ["k%03d" % (i % args.keys) for i in range(args.keys * args.per_key)]
            many = argparse.Namespace(**vars(args))
            if args.many_rate:
                many.rate = args.many_rate
            scenario("many keys", servers, pub, address, per_client, many)
    finally:
        for server in servers:
            server.stop()
        pub.close()
        ctx.term()


if __name__ == "__main__":
    main()
