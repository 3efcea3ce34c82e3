"""The argument binder against reading arguments by place.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/kit_binder_bench.py [--rounds 15] [--calls 200000]

Two native functions of corvane._kit_support_testing with the same signature
("self, name: str, password: str, remember=False") and the same body: `plain` reads its arguments
with kit::args (names resolved while compiling, declared str types checked), `plain_by_index`
reads c[1], c[2], c[3] and calls kit::require_str twice. The two are timed interleaved, round by
round; printed: the median ratio binder / by-place and its spread (min..max over the rounds).
Not a test: nothing passes or fails.
"""
import argparse
import statistics
import time

from corvane import _kit_support_testing as k


def timed(fn, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn(None, "ann", "pw")
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--calls", type=int, default=200000)
    args = ap.parse_args()
    timed(k.plain, 1000), timed(k.plain_by_index, 1000)
    ratios = []
    for i in range(args.rounds):
        if i % 2:
            b = timed(k.plain, args.calls)
            a = timed(k.plain_by_index, args.calls)
        else:
            a = timed(k.plain_by_index, args.calls)
            b = timed(k.plain, args.calls)
        ratios.append(b / a)
    print("binder / by place: median %.3f (min %.3f, max %.3f) over %d rounds of %d calls"
          % (statistics.median(ratios), min(ratios), max(ratios), args.rounds, args.calls))


if __name__ == "__main__":
    main()
