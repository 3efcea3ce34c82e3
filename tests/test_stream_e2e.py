"""Streams and CPU-bound calls over a real WebSocket connection: an autobahn server factory
listening on 127.0.0.1 in this process, and a `websockets` client."""
import asyncio
import os

import msgpack
import websockets
from autobahn.asyncio.websocket import WebSocketServerFactory

from corvane.websocket import rpc

LIMIT = 3.0


class StreamServer(rpc.WebSocketRPCServerProtocol):
    closed_generators = []

    def __init__(self):
        super().__init__()
        self.registerPythonFunctionForRPC("count", self.count)
        self.registerPythonFunctionForRPC("endless", self.endless)
        self.registerPythonFunctionForRPC("pid", self.pid, cpu_bound=True)

    def count(self, n):
        return (i * i for i in range(n))

    async def endless(self, tag):
        async def rows():
            try:
                i = 0
                while True:
                    yield i
                    i += 1
                    await asyncio.sleep(0.002)
            finally:
                StreamServer.closed_generators.append(tag)

        return {"rows": rows(), "tag": tag}

    def pid(self):
        return os.getpid()


def run(coro):
    return asyncio.run(coro)


async def serve():
    loop = asyncio.get_running_loop()
    factory = WebSocketServerFactory()
    factory.protocol = StreamServer
    server = await loop.create_server(factory, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    return server, "ws://127.0.0.1:%d" % port


async def receive(ws):
    return msgpack.unpackb(await asyncio.wait_for(ws.recv(), LIMIT), raw=False)


async def receive_until_end(ws):
    out = []
    while True:
        m = await receive(ws)
        out.append(m)
        if m.get("streaming") == "end":
            return out


def test_stream_of_rows_over_the_wire():
    async def body():
        server, url = await serve()
        try:
            async with websockets.connect(url) as ws:
                await ws.send(msgpack.packb({"funcName": "count", "args": {"n": 4}, "callId": 9}))
                msgs = await receive_until_end(ws)
        finally:
            server.close()
        start, rows, end = msgs[0], msgs[1:-1], msgs[-1]
        sid = start["stream_id"]
        assert start == {"funcName": "count", "callId": 9, "return": "@#$+Stream_#@$", "stream_id": sid,
                         "streaming": "start"}
        assert [r["stream_item"] for r in rows] == [0, 1, 4, 9]
        assert rows[-1]["stream_total"] == 4 and rows[-1]["stream_last_message"] is True
        assert end["stream_complete"] is True and end["stream_empty"] is False and end["stream_id"] == sid

    run(body())


def test_client_cancels_a_running_stream_by_its_id():
    async def body():
        server, url = await serve()
        try:
            async with websockets.connect(url) as ws:
                await ws.send('{"funcName": "endless", "args": {"tag": "cancel"}, "callId": "s1"}')
                start = await receive(ws)
                assert start["return"] == {"rows": "@#$+Stream_#@$", "tag": "cancel"}
                for _ in range(3):
                    assert (await receive(ws))["streaming"] == "row"
                await ws.send(msgpack.packb({"stream_cancel": True, "stream_id": start["stream_id"]}))
                rest = await receive_until_end(ws)
                # the connection still serves calls afterwards
                await ws.send(msgpack.packb({"funcName": "count", "args": {"n": 1}, "callId": "s2"}))
                after = await receive_until_end(ws)
        finally:
            server.close()
        assert rest[-1]["stream_cancelled"] is True and rest[-1]["callId"] == "s1"
        assert all(m["streaming"] == "row" for m in rest[:-1])
        assert after[-1]["streaming"] == "end" and after[-1]["callId"] == "s2"
        assert "cancel" in StreamServer.closed_generators

    run(body())


def test_disconnect_mid_stream_closes_the_generator():
    async def body():
        server, url = await serve()
        try:
            async with websockets.connect(url) as ws:
                await ws.send(msgpack.packb({"funcName": "endless", "args": {"tag": "drop"}, "callId": 1}))
                await receive(ws)
                await receive(ws)
            loop = asyncio.get_running_loop()
            end = loop.time() + LIMIT
            while "drop" not in StreamServer.closed_generators and loop.time() < end:
                await asyncio.sleep(0.01)
        finally:
            server.close()
        assert "drop" in StreamServer.closed_generators

    run(body())


def test_cpu_bound_call_over_the_wire_runs_in_another_process():
    async def body():
        server, url = await serve()
        try:
            async with websockets.connect(url) as ws:
                await ws.send(msgpack.packb({"funcName": "pid", "args": {}, "callId": 1}))
                reply = await asyncio.wait_for(ws.recv(), 10)
        finally:
            server.close()
        reply = msgpack.unpackb(reply, raw=False)
        assert reply["callId"] == 1 and isinstance(reply["return"], int) and reply["return"] != os.getpid()

    run(body())
