"""Broadcast example: browsers follow ZeroMQ publishers through RPC calls.

    PYTHONPATH=build/python /usr/bin/python3 examples/broadcast_server.py [--port 8765]

The server is started with `Brenvik` as its factory. A client calls "Ticker.follow" with a
publisher endpoint and a topic; from then on every frame that publisher sends on that topic
reaches the client as a push message
    {"funcName": "onTick", "args": {"data": <frame as text>, "topic": <topic>, "tick": 1}}
"Ticker.unfollow" stops it. A connection that closes is unsubscribed from everything (the
factory itself keeps closed connections subscribed until the application says otherwise).
Try it with examples/broadcast_publisher.py.
"""
import argparse
import logging

logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")

from corvane.websocket.Brenvik import Brenvik  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

DEFAULT_PUBLISHER = "tcp://127.0.0.1:5556"


@corvane_class
class Ticker(WebSocketRPCServerProtocol):
    # self.factory is the Brenvik object that run() built; it made this connection.

    @corvane_method
    async def follow(self, topic, address=DEFAULT_PUBLISHER):
        """Push every publication of `topic` from `address` to this connection (as onTick)."""
        return self.factory.subscribe(address, topic, self, "onTick")

    @corvane_method
    async def unfollow(self, topic, address=DEFAULT_PUBLISHER):
        """Stop the pushes of `topic`; answers the keys this connection still follows."""
        self.factory.unsubscribe(address, topic, self)
        return list(self.factory.get_my_service_keys(self))

    @corvane_method
    async def following(self):
        return list(self.factory.subscriptions.get(self, []))

    def onClose(self, wasClean, code, reason):
        # Every end of a connection comes here: a close handshake, and a TCP connection that was
        # just dropped or reset (wasClean false). The keys this connection was the last to
        # follow are torn down, and their subscription threads end at once.
        factory = getattr(self, "factory", None)
        if factory is not None:
            factory.unsubscribe_client(self)
        super().onClose(wasClean, code, reason)


def main():
    ap = argparse.ArgumentParser(description="Broadcast example server")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8765)
    args = ap.parse_args()
    Ticker().run(args.host, args.port, ServerFactory=Brenvik)


if __name__ == "__main__":
    main()
