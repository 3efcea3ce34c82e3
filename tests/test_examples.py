"""The example servers as a user starts them: a port already taken, and which ZeroMQ endpoints
the broadcast example may be made to read."""
import asyncio
import json
import os
import socket
import subprocess

import msgpack
import pytest
import websockets
import zmq
from zmq.utils.monitor import recv_monitor_message

from services.server import PYTHON, ServerProcess, free_port, server_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(ROOT, "examples")
BROADCAST = os.path.join(EXAMPLES, "broadcast_server.py")


def run_example(tmp_path, name, *argv, limit=60):
    return subprocess.run([PYTHON, os.path.join(EXAMPLES, name), *argv], cwd=tmp_path, env=server_env(clean=True),
                          capture_output=True, text=True, timeout=limit)


# ------------------------------------------------------------------------------------------------
# a port in use
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, port_argv", [
    ("server.py", ["{port}"]),
    ("session_server.py", ["--port", "{port}"]),
    ("users_server.py", ["--port", "{port}"]),
    ("broadcast_server.py", ["--port", "{port}"]),
])
def test_example_on_a_port_in_use_says_so_in_one_line(tmp_path, name, port_argv):
    with socket.socket() as taken:  # another server listens there
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        done = run_example(tmp_path, name, *[str(port) if a == "{port}" else a for a in port_argv])
    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == "port %d is in use; pass another port" % port


# ------------------------------------------------------------------------------------------------
# the broadcast example relays the publishers it was started with, and nothing else
# ------------------------------------------------------------------------------------------------

class WatchedPub:
    """A PUB socket that records every connection made to it."""

    def __init__(self, ctx, endpoint):
        self.sock = ctx.socket(zmq.PUB)
        self.sock.setsockopt(zmq.LINGER, 0)
        self.monitor = self.sock.get_monitor_socket(zmq.EVENT_ACCEPTED | zmq.EVENT_HANDSHAKE_SUCCEEDED)
        self.sock.bind(endpoint)
        self.endpoint = endpoint

    def send(self, text):
        self.sock.send_string(text)

    def connections(self):
        events = []
        while self.monitor.poll(0):
            events.append(recv_monitor_message(self.monitor)["event"])
        return events

    def close(self):
        self.sock.disable_monitor()
        self.monitor.close()
        self.sock.close()


@pytest.fixture
def pubs(tmp_path):
    """The configured publisher ("prices"), and an internal one on tcp and on ipc that no
    client may reach."""
    ctx = zmq.Context()
    made = {"prices": WatchedPub(ctx, "tcp://127.0.0.1:%d" % free_port()),
            "tcp": WatchedPub(ctx, "tcp://127.0.0.1:%d" % free_port()),
            "ipc": WatchedPub(ctx, "ipc://%s" % (tmp_path / "metrics.sock"))}
    yield made
    for pub in made.values():
        pub.close()
    ctx.term()


async def call(ws, replies, name, **args):
    call_id = len(replies) + 1
    await ws.send(json.dumps({"funcName": name, "args": args, "callId": call_id}))
    while call_id not in replies:
        await asyncio.sleep(0.01)
    return replies[call_id]


# (arguments of a follow or unfollow naming something else than a configured publisher: the
# fixture's publishers by key, the start of the error)
REFUSED = [
    ("follow", {"topic": "", "publisher": "{tcp}"}, "publisher 'tcp://127.0.0.1:"),
    ("follow", {"topic": "", "publisher": "{ipc}"}, "publisher 'ipc://"),
    ("follow", {"topic": "", "publisher": "Prices"}, "publisher 'Prices' refused"),
    ("follow", {"topic": "", "publisher": ["prices"]}, "publisher ['prices'] refused"),
    ("follow", {"topic": "", "address": "{ipc}"}, "Ticker.follow() got an unexpected keyword argument 'address'"),
    ("unfollow", {"topic": "", "publisher": "{tcp}"}, "publisher 'tcp://127.0.0.1:"),
]


def test_broadcast_example_relays_only_the_publishers_it_was_started_with(tmp_path, pubs):
    prices = pubs["prices"]
    server = ServerProcess(tmp_path, "broadcast", [BROADCAST, "--port", "{port}", "--publisher",
                                                   "prices=" + prices.endpoint], env=server_env(clean=True),
                           cwd=tmp_path)

    def fill(value):
        if isinstance(value, str) and value.startswith("{"):
            return pubs[value[1:-1]].endpoint
        return value

    async def go():
        async with websockets.connect(server.url) as ws:
            replies, pushes = {}, []

            async def read():
                async for frame in ws:
                    message = msgpack.unpackb(frame)
                    if "callId" in message:
                        replies[message["callId"]] = message
                    else:
                        pushes.append(message["args"]["data"])

            reader = asyncio.ensure_future(read())
            for method, args, error in REFUSED:
                reply = await call(ws, replies, "Ticker." + method, **{k: fill(v) for k, v in args.items()})
                assert reply.get("error", "").startswith(error), (args, reply)
                if "refused" in error:
                    assert reply["error"].endswith("this server relays only the publishers it was started "
                                                   "with ('prices')")

            # the configured publisher, by name and as the default
            assert "error" not in await call(ws, replies, "Ticker.follow", topic="ACME", publisher="prices")
            assert "error" not in await call(ws, replies, "Ticker.follow", topic="GLOBEX")
            end = asyncio.get_running_loop().time() + 10
            while not {"ACME 1", "GLOBEX 1"} <= set(pushes):
                assert asyncio.get_running_loop().time() < end, pushes
                for name, pub in pubs.items():
                    for text in (["ACME 1", "GLOBEX 1"] if name == "prices" else ["SECRET internal metrics"]):
                        pub.send(text)
                await asyncio.sleep(0.05)
            following = (await call(ws, replies, "Ticker.following"))["return"]
            reader.cancel()
            return pushes, following

    try:
        pushes, following = asyncio.run(asyncio.wait_for(go(), 60))
    finally:
        assert server.stop() == 0, server.log()
    assert not [p for p in pushes if "SECRET" in p]
    assert sorted(following) == [prices.endpoint + "_ACME", prices.endpoint + "_GLOBEX"]
    # nothing ever connected to the internal publishers; the configured one was reached
    assert pubs["tcp"].connections() == [] and pubs["ipc"].connections() == []
    assert zmq.EVENT_ACCEPTED in prices.connections()


@pytest.mark.parametrize("argv, error", [
    (["--publisher", "prices"], "'prices' is not [NAME=]ENDPOINT"),
    (["--publisher", "prices="], "'prices=' is not [NAME=]ENDPOINT"),
    (["--publisher", "a=tcp://127.0.0.1:5556", "--publisher", "a=tcp://127.0.0.1:5557"],
     "two publishers under one name"),
])
def test_broadcast_example_refuses_a_malformed_publisher_option(tmp_path, argv, error):
    done = run_example(tmp_path, "broadcast_server.py", "--port", str(free_port()), *argv)
    assert done.returncode == 2 and error in done.stderr, done.stderr
