"""The broadcast factory at its limits: refusals under real limits, interpreter exits with many
live keys, and what a new key costs with many descriptors open.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/broadcast_limits.py [--only limits|exit|cost]
        [--runs 5] [--exits 20] [--keys 1000] [--parallel 2] [--pause 0.2] [--slow-handler S]
        [--cost-keys 1000]
        [--extra-fds 0,4000] [--rounds 3]

Every measurement runs tests/apps/subscriber_app.py in child processes (a Brenvik factory with
no server around it, subscribed to a ZeroMQ publisher on 127.0.0.1):
  1. limits (--runs runs of each case): a child subscribes silent keys until a subscription is
     refused, under one real limit each: RLIMIT_NPROC 150 for a user of its own, a cgroup whose
     parent has pids.max 150, RLIMIT_AS 1.5 GB, RLIMIT_NOFILE 256, and four children of one user
     sharing RLIMIT_NPROC 400 (run i starts i mod 5 idle threads first, so that each of a key's
     five threads in turn is the one that meets the limit). Printed per case: how the children
     ended (status 0 with an OSError refusal, killed by a signal, or anything else) and the keys
     accepted;
  2. exit: --exits children, --parallel at a time, each subscribes --keys keys while this
     process publishes on all of them (one publication on every key, then a pause of --pause
     seconds, over and over), waits until every key has relayed, and ends; with --slow-handler
     every log record written once exit has begun takes S seconds. Printed: the
     exit statuses, the subscription threads still alive after the factory's exit hook, and the
     time from the child's last line to its end (median and range);
  3. cost (--rounds rounds, the --extra-fds cases interleaved in each): a child holds that many
     more descriptors open (under a raised RLIMIT_NOFILE: a key holds about 15, so 1,000 keys and
     4,000 more fit under a hard limit of 20,000) and subscribes --cost-keys keys of a silent
     publisher, timing each subscribe. Printed per case: the median subscribe of the
     first 50 and of the last 50 keys and their ratio, per round and as the median (with range)
     over the rounds.
The machine's load average is printed with each. Needs root for the RLIMIT_NPROC cases (children
run as another user), the pids cgroup and raising RLIMIT_NOFILE past its hard limit. Not a test:
nothing passes or fails.
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

import zmq

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))
from apps.subscriber_support import APP, LIMITS, flooding, nproc  # noqa: E402


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ended(code):
    if code == 0:
        return "status 0"
    if code < 0:
        return "killed by %s" % signal.Signals(-code).name
    return "status %d" % code


def spread(values, fmt="%.2f"):
    return (fmt + " (" + fmt + " to " + fmt + ")") % (statistics.median(values), min(values), max(values))


# ------------------------------------------------------------------------------------------------
# limits
# ------------------------------------------------------------------------------------------------

def limits_case(how, processes, pad):
    procs = [subprocess.Popen([sys.executable, APP, "limits", "--pad", str(pad)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, **{"cwd": "/", **how}) for _ in range(processes)]
    results = []
    for p in procs:
        out, err = p.communicate(timeout=300)
        report = json.loads(out) if p.returncode == 0 and out.strip() else {}
        if p.returncode != 0:
            outcome = ended(p.returncode)
        elif report.get("is_oserror"):
            outcome = "status 0, OSError"
        else:
            outcome = "status 0, %s" % report.get("error", "no refusal")
        results.append((outcome, report.get("accepted")))
    return results


def limits(args):
    print("1. limits: %d runs of each case (load %s)" % (args.runs, load()))
    cases = [(name, limit.limited, 1) for name, limit in LIMITS.items() if limit.available()]
    cases.append(("4 processes of one user, nproc-400", lambda: nproc(400), 4))
    for name, limited, processes in cases:
        outcomes, accepted = {}, []
        for run in range(args.runs):
            with limited() as how:
                for outcome, keys in limits_case(how, processes, run % 5):
                    outcomes[outcome] = outcomes.get(outcome, 0) + 1
                    if keys is not None:
                        accepted.append(keys)
        print("   %-36s %s; keys accepted %s" % (name, ", ".join("%s: %d" % kv for kv in sorted(outcomes.items())),
                                                 spread(accepted, "%d") if accepted else "-"))


# ------------------------------------------------------------------------------------------------
# exit
# ------------------------------------------------------------------------------------------------

def exits(args):
    print("2. exit: %d exits with %d live keys each, %d at a time, publications flowing, log records at exit %.3f s "
          "(load %s)" % (args.exits, args.keys, args.parallel, args.slow_handler, load()))
    ctx = zmq.Context()

    class Pub:
        def __init__(self):
            self.sock = ctx.socket(zmq.PUB)
            self.sock.setsockopt(zmq.LINGER, 0)
            self.sock.setsockopt(zmq.SNDHWM, 100000)
            self.endpoint = "tcp://127.0.0.1:%d" % self.sock.bind_to_random_port("tcp://127.0.0.1")

        def send(self, *frames):
            self.sock.send_multipart([f.encode() for f in frames])

    pub = Pub()
    stop, sender = flooding(pub, args.keys, args.pause)
    statuses, alive, lingering = {}, [], []
    try:
        done = 0
        while done < args.exits:
            batch = min(args.parallel, args.exits - done)
            slow = ["--slow-handler", str(args.slow_handler)] if args.slow_handler else []
            procs = [subprocess.Popen([sys.executable, APP, "exit", pub.endpoint, str(args.keys), "flowing", *slow],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd="/tmp")
                     for _ in range(batch)]
            # their logs (on stderr) are read as they come, as a terminal or a log collector would
            drains = [threading.Thread(target=p.stderr.read, daemon=True) for p in procs]
            for drain in drains:
                drain.start()
            for p, drain in zip(procs, drains):
                left_at = None
                lines = []
                for line in p.stdout:
                    lines.append(line.strip())
                    if line.startswith("leaving"):
                        left_at = time.monotonic()
                p.wait(600)
                end = time.monotonic()
                drain.join(10)
                statuses[ended(p.returncode)] = statuses.get(ended(p.returncode), 0) + 1
                counts = [int(line.rsplit(":", 1)[1]) for line in lines if line.startswith("threads alive")]
                alive.extend(counts)
                if left_at is not None:
                    lingering.append(end - left_at)
            done += batch
            print("   %d of %d done (load %s)" % (done, args.exits, load()), flush=True)
    finally:
        stop.set()
        sender.join(5)
        pub.sock.close()
        ctx.term()
    print("   ended: %s" % ", ".join("%s: %d" % kv for kv in sorted(statuses.items())))
    print("   subscription threads alive after the exit hook: %s" % (spread(alive, "%d") if alive else "-"))
    print("   from the last line to the end of the process: %s s" % (spread(lingering) if lingering else "-"))


# ------------------------------------------------------------------------------------------------
# cost
# ------------------------------------------------------------------------------------------------

def cost(args):
    extra = [int(n) for n in args.extra_fds.split(",")]
    print("3. cost: %d keys, %d rounds, extra descriptors %s (load %s)" % (args.cost_keys, args.rounds, extra, load()))
    ratios = {n: [] for n in extra}
    for r in range(args.rounds):
        for n in extra:
            done = subprocess.run([sys.executable, APP, "timing", str(args.cost_keys), "--extra-fds", str(n)],
                                  capture_output=True, text=True, timeout=1800)
            if done.returncode != 0:
                print("   round %d, %d extra: %s %s" % (r + 1, n, ended(done.returncode), done.stderr[-300:]))
                continue
            report = json.loads(done.stdout)
            times = report["times"]
            first, last = statistics.median(times[:50]), statistics.median(times[-50:])
            ratios[n].append(last / first)
            print("   round %d, %5d extra descriptors (%d open at the end, soft limit %d): first 50 %.2f ms, "
                  "last 50 %.2f ms, ratio %.2f (load %s)" % (r + 1, n, report["descriptors"], report["nofile"],
                                                            first * 1e3, last * 1e3, last / first, load()), flush=True)
    for n in extra:
        if ratios[n]:
            print("   %5d extra descriptors: last 50 / first 50 = %s" % (n, spread(ratios[n])))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--only", choices=["limits", "exit", "cost"])
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--exits", type=int, default=20)
    ap.add_argument("--keys", type=int, default=1000)
    ap.add_argument("--parallel", type=int, default=2)
    ap.add_argument("--pause", type=float, default=0.2)
    ap.add_argument("--slow-handler", type=float, default=0)
    ap.add_argument("--cost-keys", type=int, default=1000)
    ap.add_argument("--extra-fds", default="0,4000")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if args.only in (None, "limits"):
        limits(args)
    if args.only in (None, "exit"):
        exits(args)
    if args.only in (None, "cost"):
        cost(args)


if __name__ == "__main__":
    main()
