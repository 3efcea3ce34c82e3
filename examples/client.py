"""Calls the example server and prints the answers.

    /usr/bin/python3 examples/client.py [PORT]      (default 8765)
"""
import asyncio
import json
import sys

import msgpack
import websockets

CALLS = [
    ("getPythonFunctionLibrary", {}),
    ("Notebook.add", {"a": 2, "b": 3}),
    ("Notebook.shout", {"text": "hello"}),
    ("Notebook.sleepy", {"seconds": 0.1}),
    ("Notebook.sleepy", {"seconds": 2}),          # over its one-second timeout
    ("Notebook.write", {"note": "too early"}),    # refused: not logged in
    ("Notebook.login", {"password": "open sesame"}),
    ("Notebook.write", {"note": "first note"}),
    ("Notebook.read", {}),
]


async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d" % port) as ws:
        for call_id, (name, args) in enumerate(CALLS, start=1):
            message = {"funcName": name, "args": args, "callId": call_id}
            # JSON text and msgpack binary frames are both accepted; alternate for the show.
            if call_id % 2:
                await ws.send(json.dumps(message))
            else:
                await ws.send(msgpack.packb(message, use_bin_type=True))
            answer = msgpack.unpackb(await ws.recv(), raw=False)
            print("%-26s -> %s" % (name, answer.get("return", answer)))


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 8765))
