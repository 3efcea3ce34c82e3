"""A compression bomb against the example server: one JSON call that inflates to --mib MiB.

    /usr/bin/python3 bench/deflate_bomb.py [--build LABEL=PATH ...] [--mib 200] [--rounds 3]

For each build (LABEL=PATH: PATH is a <build>/python directory put first on the server's
PYTHONPATH; without --build, the corvane this interpreter imports) and each round, a fresh
examples/server.py (default limits: 16 MiB per message and frame) is started on a free port of
127.0.0.1. Two clients connect, both negotiating permessage-deflate: the bomber, a raw socket
that sends one pre-compressed text frame (a call of Notebook.shout whose text is --mib MiB of
"a", about a thousandth of that on the wire), and a bystander (websockets) that calls
Notebook.add over and over, one call at a time, 10 ms apart. The server's peak RSS is reset
(/proc/PID/clear_refs) just before the bomb is sent.

Printed per build (median and range over the rounds; builds interleaved, their order swapped
every round): the peak RSS growth of the server (VmHWM after, less VmRSS before), its RSS growth
once the bomb is over, how the bomb ended (the server closed the connection, or answered it) and
when (from the frame's last byte), the bystander's first call sent right after the bomb (its
latency) and its slowest call while the bomb was in flight. Not a test: nothing passes or fails.
"""
import argparse
import asyncio
import base64
import json
import os
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from conn_memory_bench import HOST, median, start_server, stop  # noqa: E402

BOMB_LIMIT = 300.0  # seconds the bomb may take before the round gives up on it


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + field)


def bomb_frame(mib):
    """A masked, compressed text frame (RSV1 set) of one call whose text is `mib` MiB of "a"."""
    head = b'{"funcName": "Notebook.shout", "callId": 1, "args": {"text": "'
    tail = b'"}}'
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15)
    parts = [deflate.compress(head)]
    chunk = b"a" * (1 << 20)
    for _ in range(mib):
        parts.append(deflate.compress(chunk))
    parts.append(deflate.compress(tail))
    parts.append(deflate.flush(zlib.Z_SYNC_FLUSH)[:-4])  # the sync flush's 00 00 ff ff left off
    payload = b"".join(parts)
    mask = os.urandom(4)
    n = len(payload)
    whole = (mask * (n // 4 + 1))[:n]
    masked = (int.from_bytes(payload, "big") ^ int.from_bytes(whole, "big")).to_bytes(n, "big")
    # FIN, RSV1 (compressed), text; masked; the shortest length form (the protocol requires it)
    if n < 126:
        size = bytes([0x80 | n])
    elif n < 1 << 16:
        size = bytes([0x80 | 126]) + n.to_bytes(2, "big")
    else:
        size = bytes([0x80 | 127]) + n.to_bytes(8, "big")
    header = bytes([0x80 | 0x40 | 0x1]) + size + mask
    return header + masked, len(head) + mib * len(chunk) + len(tail)


async def open_bomber(port):
    """A raw WebSocket connection that negotiated permessage-deflate."""
    reader, writer = await asyncio.open_connection(HOST, port)
    key = base64.b64encode(os.urandom(16)).decode()
    writer.write(("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n"
                  % (HOST, port, key)).encode())
    response = await reader.readuntil(b"\r\n\r\n")
    if b" 101 " not in response.split(b"\r\n")[0] or b"permessage-deflate" not in response:
        sys.exit("the server did not accept permessage-deflate:\n" + response.decode(errors="replace"))
    return reader, writer


async def bomb_outcome(reader):
    """("closed", None) when the server closes the connection, ("answered", first octets) when it
    sends a frame first, ("no end", None) after BOMB_LIMIT seconds."""
    try:
        first = await asyncio.wait_for(reader.read(64), BOMB_LIMIT)
    except asyncio.TimeoutError:
        return "no end", None
    except ConnectionError:
        return "closed", None
    return ("answered", first) if first else ("closed", None)


async def bystander(ws, done, latencies, marks):
    """Calls Notebook.add one at a time until `done` is set; records (sent, latency) of each call,
    the latency of the first call sent after the bomb, and whether the server dropped it."""
    import msgpack
    import websockets

    call_id = 0
    try:
        while not done.is_set():
            call_id += 1
            sent = time.monotonic()
            await ws.send(json.dumps({"funcName": "Notebook.add", "args": {"a": call_id, "b": 1},
                                      "callId": call_id}))
            while True:
                reply = msgpack.unpackb(await ws.recv(), raw=False)
                if reply.get("callId") == call_id:
                    break
            latencies.append((sent, time.monotonic() - sent))
            if "latency" not in marks and sent >= marks["bomb_sent"]:
                marks["latency"] = latencies[-1][1]
            await asyncio.sleep(0.01)
    except websockets.ConnectionClosed:
        marks["dropped"] = True


async def one_round(port, pid, frame):
    import websockets

    bomber_reader, bomber_writer = await open_bomber(port)
    # no client pings: a server loop busy for longer than their timeout would end the connection
    async with websockets.connect("ws://%s:%d" % (HOST, port), max_size=None, ping_interval=None) as ws:
        done = asyncio.Event()
        latencies = []
        await asyncio.sleep(0.3)  # both connections settled; the server idle
        rss_before = status_kib(pid, "VmRSS")
        with open("/proc/%d/clear_refs" % pid, "w") as f:
            f.write("5")
        marks = {"bomb_sent": float("inf")}
        calls = asyncio.ensure_future(bystander(ws, done, latencies, marks))
        await asyncio.sleep(0.1)  # the bystander's calls are flowing
        bomber_writer.write(frame)
        await bomber_writer.drain()
        sent = marks["bomb_sent"] = time.monotonic()
        ending, _ = await bomb_outcome(bomber_reader)
        ended = time.monotonic()
        # until the server answers the bystander promptly again
        while not calls.done() and (not latencies or latencies[-1][0] < ended):
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.5)
        done.set()
        await calls
        bomber_writer.close()
        during = [lat for start, lat in latencies if start + lat >= sent and start <= ended]
        return {
            "peak_mb": (status_kib(pid, "VmHWM") - rss_before) / 1024,
            "held_mb": (status_kib(pid, "VmRSS") - rss_before) / 1024,
            "ending": ending,
            "end_ms": 1000 * (ended - sent),
            "first_ms": 1000 * marks.get("latency", float("nan")),
            "slowest_ms": 1000 * max(during) if during else float("nan"),
            "bystander": "dropped" if marks.get("dropped") else "served",
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", action="append", default=[], metavar="LABEL=PATH",
                        help="a build to measure (repeatable); default: the corvane this interpreter imports")
    parser.add_argument("--mib", type=int, default=200, help="inflated size of the call in MiB (default 200)")
    parser.add_argument("--rounds", type=int, default=3, help="fresh servers per build (default 3)")
    opts = parser.parse_args()

    builds = [b.split("=", 1) for b in opts.build]
    if not builds:
        try:
            import corvane
        except ImportError:
            sys.exit("corvane is not importable: set PYTHONPATH to <build>/python or give --build")
        builds = [["this", os.path.dirname(os.path.dirname(os.path.abspath(corvane.__file__)))]]
    frame, inflated = bomb_frame(opts.mib)
    print("bomb: one text frame of %d octets inflating to %d octets (%.0f:1)"
          % (len(frame), inflated, inflated / len(frame)))

    results = {label: [] for label, _ in builds}
    for r in range(opts.rounds):
        for label, path in (builds if r % 2 == 0 else builds[::-1]):
            proc, port = start_server(["examples/server.py", "{port}"], {"PYTHONPATH": path}, dict(os.environ))
            try:
                result = asyncio.run(one_round(port, proc.pid, frame))
            finally:
                stop(proc)
            results[label].append(result)
            print("  round %d %-8s %s" % (r + 1, label, ", ".join(
                "%s=%s" % (k, ("%.3g" % v) if isinstance(v, float) else v) for k, v in result.items())), flush=True)

    print("\n%d rounds, a fresh examples/server.py each; median (range)" % opts.rounds)
    print("%-10s %22s %22s %-14s %22s %24s %26s" % ("build", "peak RSS growth MB", "RSS held after MB", "bomb ended",
                                                    "after ms", "bystander 1st call ms", "slowest call in flight ms"))
    for label, _ in builds:
        rs = results[label]

        def cell(key):
            v = [x[key] for x in rs]
            return "%.1f (%.1f-%.1f)" % (median(v), min(v), max(v))

        endings = "/".join(sorted({x["ending"] for x in rs}))
        dropped = sum(x["bystander"] == "dropped" for x in rs)
        print("%-10s %22s %22s %-14s %22s %24s %26s%s" % (
            label, cell("peak_mb"), cell("held_mb"), endings, cell("end_ms"), cell("first_ms"), cell("slowest_ms"),
            "  (bystander dropped in %d rounds)" % dropped if dropped else ""))


if __name__ == "__main__":
    main()
