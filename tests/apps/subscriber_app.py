"""A process that subscribes a Brenvik factory (no server around it) to many keys of a ZeroMQ
publisher: what the tests and benchmarks of the subscriptions' resources and of interpreter exit
run under real limits.

    /usr/bin/python3 tests/apps/subscriber_app.py limits [--max N] [--pad P]
        Subscribes keys of a silent publisher of its own until a subscription is refused (or N
        are live), then checks that the refused key left nothing behind, that the live keys still
        relay, and that the refused key can be subscribed once some keys are given up. Prints
        one JSON object. P idle threads are started first (which of a key's five threads meets
        a thread limit depends on what the process held before).
    /usr/bin/python3 tests/apps/subscriber_app.py exit ENDPOINT KEYS MODE [--slow-handler S]
        [--slow-finaliser S]
        Subscribes KEYS keys of ENDPOINT ("t0", "t1", ...); MODE "flowing" waits until every
        key has relayed a publication, "torn-down" unsubscribes every key just before the end,
        "silent" does neither. Prints "leaving" and ends normally. With --slow-handler every log
        record takes S seconds once exit has begun (a network log handler, say); with
        --slow-finaliser a finaliser that runs after the factory's exit hook sleeps S seconds.
        At the very end it prints how many subscription threads were still alive.
    /usr/bin/python3 tests/apps/subscriber_app.py timing KEYS [--extra-fds N]
        Holds N more descriptors open, then subscribes KEYS keys of a silent publisher of its
        own and prints the seconds each subscribe took, as a JSON list.
"""
import argparse
import atexit
import json
import logging
import os
import resource
import sys
import threading
import time

THREAD = "SubscriptionThread-"


def subscription_threads():
    return [t for t in threading.enumerate() if t.name.startswith(THREAD)]


class Peer:
    """Stands in for a connection: counts the pushes it gets."""

    serial = 0

    def __init__(self):
        Peer.serial += 1
        self.peer = "tcp:127.0.0.1:%d" % Peer.serial
        self.got = 0

    def sendSerializedMessage(self, message, isBinary=True):
        self.got += 1


def tasks():
    return len(os.listdir("/proc/self/task"))


# ------------------------------------------------------------------------------------------------
# limits
# ------------------------------------------------------------------------------------------------

async def relays(pub, topic, peer, limit=10.0):
    """Publish on `topic` until `peer` got a push (bounded): past ZeroMQ's slow joiner."""
    import asyncio
    before = peer.got
    end = time.monotonic() + limit
    while peer.got == before:
        if time.monotonic() > end:
            return False
        pub.send_string(topic)
        await asyncio.sleep(0.02)
    return True


async def limits(args):
    import asyncio
    import zmq
    from corvane.websocket.Brenvik import Brenvik

    idle = threading.Event()
    for _ in range(args.pad):
        threading.Thread(target=idle.wait, daemon=True).start()
    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    endpoint = "tcp://127.0.0.1:%d" % pub.bind_to_random_port("tcp://127.0.0.1")
    f = Brenvik("ws://127.0.0.1:9")
    peers = []
    out = {"accepted": 0}
    refused = None
    for i in range(args.max):
        peer = Peer()
        try:
            f.subscribe(endpoint, "t%d" % i, peer, "cb")
        except Exception as e:
            refused = "t%d" % i
            out.update(error=type(e).__name__, errno=getattr(e, "errno", None), text=str(e),
                       is_oserror=isinstance(e, OSError))
            break
        peers.append(peer)
    out["accepted"] = len(peers)
    if refused is None:
        print(json.dumps(out), flush=True)
        return
    key = endpoint + "_" + refused
    out["left_behind"] = sorted(name for name in ("service_subscribers", "service_subscriber_callbacks",
                                                  "subscription_pipes", "subscription_peers",
                                                  "subscription_context", "clients")
                                if key in getattr(f, name))
    out["registered"] = len(f.poller.sockets)
    out["relays"] = bool(peers) and await relays(pub, "t0", peers[0]) and \
        await relays(pub, "t%d" % (len(peers) - 1), peers[-1])

    # give some keys up: their threads end, and the refused key can be had
    freed = min(5, len(peers))
    before = tasks()
    for i in range(freed):
        f.unsubscribe(endpoint, "t%d" % i, peers[i])
    end = time.monotonic() + 10
    while tasks() > before - 5 * freed and time.monotonic() < end:
        await asyncio.sleep(0.01)
    late = Peer()
    try:
        f.subscribe(endpoint, refused, late, "cb")
        out["resubscribed"] = await relays(pub, refused, late)
    except Exception as e:
        out["resubscribed"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)


# ------------------------------------------------------------------------------------------------
# exit
# ------------------------------------------------------------------------------------------------

def exit_run(args):
    exiting = threading.Event()

    def threads_left():
        # Runs right after the factory's exit hook (registered before its import, after the
        # slow finaliser): by then every subscription thread has left its work; it may still be
        # finishing its last Python steps, hence the short wait.
        end = time.monotonic() + 1
        for t in subscription_threads():
            t.join(max(0, end - time.monotonic()))
        print("threads alive at the end: %d" % len(subscription_threads()), flush=True)

    if args.slow_finaliser:
        atexit.register(time.sleep, args.slow_finaliser)
    atexit.register(threads_left)

    import asyncio
    from corvane.websocket.Brenvik import Brenvik

    class SlowAtExit(logging.StreamHandler):
        def emit(self, record):
            if exiting.is_set():
                time.sleep(args.slow_handler)
            super().emit(record)

    logging.basicConfig(level=logging.DEBUG, format="%(message)s",
                        handlers=[SlowAtExit(sys.stderr) if args.slow_handler else logging.StreamHandler(sys.stderr)])
    atexit.register(exiting.set)  # registered after the factory's hook: runs before it

    async def main():
        f = Brenvik("ws://127.0.0.1:9")
        peers = [Peer() for _ in range(args.keys)]
        for i, p in enumerate(peers):
            f.subscribe(args.endpoint, "t%d" % i, p, "cb")
        loop = asyncio.get_running_loop()
        end = loop.time() + 60
        while args.mode == "flowing" and not all(p.got for p in peers):
            assert loop.time() < end, "nothing relayed"
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.2)
        if args.mode == "torn-down":  # their threads are on their way out as the process ends
            for i, p in enumerate(peers):
                f.unsubscribe(args.endpoint, "t%d" % i, p)
        print("leaving", flush=True)

    asyncio.run(main())


# ------------------------------------------------------------------------------------------------
# timing
# ------------------------------------------------------------------------------------------------

def timing(args):
    import asyncio
    import zmq
    from corvane.websocket.Brenvik import Brenvik

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = args.extra_fds + 16 * args.keys + 1000
    if soft < wanted:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, max(hard, wanted)))
        except (ValueError, OSError):
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    source = os.open(os.devnull, os.O_RDONLY)
    for _ in range(args.extra_fds):
        held.append(os.dup(source))

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    endpoint = "tcp://127.0.0.1:%d" % pub.bind_to_random_port("tcp://127.0.0.1")

    async def main():
        f = Brenvik("ws://127.0.0.1:9")
        times = []
        for i in range(args.keys):
            start = time.perf_counter()
            f.subscribe(endpoint, "t%d" % i, Peer(), "cb")
            times.append(time.perf_counter() - start)
            await asyncio.sleep(0)  # the relay loop runs between subscriptions, as in a server
        return times

    times = asyncio.run(main())
    print(json.dumps({"times": times, "descriptors": os.stat("/proc/self/fd").st_size,
                      "nofile": resource.getrlimit(resource.RLIMIT_NOFILE)[0]}), flush=True)
    os._exit(0)  # the benchmark times the subscriptions, not the exit


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="what", required=True)
    p = sub.add_parser("limits")
    p.add_argument("--max", type=int, default=500)
    p.add_argument("--pad", type=int, default=0)
    p = sub.add_parser("exit")
    p.add_argument("endpoint")
    p.add_argument("keys", type=int)
    p.add_argument("mode", choices=["flowing", "silent", "torn-down"])
    p.add_argument("--slow-handler", type=float, default=0)
    p.add_argument("--slow-finaliser", type=float, default=0)
    p = sub.add_parser("timing")
    p.add_argument("keys", type=int)
    p.add_argument("--extra-fds", type=int, default=0)
    args = ap.parse_args()
    if args.what == "limits":
        import asyncio
        asyncio.run(limits(args))
    elif args.what == "exit":
        exit_run(args)
    else:
        timing(args)


if __name__ == "__main__":
    main()
