"""Publisher for the broadcast example: a ZeroMQ PUB socket that sends prices.

    /usr/bin/python3 examples/broadcast_publisher.py [--bind tcp://127.0.0.1:5556] [--rate 2]

Every 1/rate seconds it publishes one frame per symbol, "<SYMBOL> <price>", e.g. "ACME 101.25".
A subscription's topic is a prefix filter: topic "ACME" receives the ACME frames, topic "" all.
Ctrl-C stops it.
"""
import argparse
import random
import time

import zmq

SYMBOLS = ["ACME", "GLOBEX", "INITECH"]


def main():
    ap = argparse.ArgumentParser(description="Broadcast example publisher")
    ap.add_argument("--bind", default="tcp://127.0.0.1:5556")
    ap.add_argument("--rate", type=float, default=2.0, help="rounds per second")
    args = ap.parse_args()

    ctx = zmq.Context()
    pub = ctx.socket(zmq.PUB)
    pub.setsockopt(zmq.LINGER, 0)
    pub.bind(args.bind)
    print("publishing on %s: %s" % (args.bind, ", ".join(SYMBOLS)))
    prices = {s: 100.0 for s in SYMBOLS}
    try:
        while True:
            for symbol in SYMBOLS:
                prices[symbol] = max(1.0, prices[symbol] + random.uniform(-1, 1))
                pub.send_string("%s %.2f" % (symbol, prices[symbol]))
            time.sleep(1.0 / args.rate)
    except KeyboardInterrupt:
        pass
    finally:
        pub.close()
        ctx.term()


if __name__ == "__main__":
    main()
