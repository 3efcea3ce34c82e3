"""Broadcast example: browsers follow ZeroMQ publishers through RPC calls.

    PYTHONPATH=build/python /usr/bin/python3 examples/broadcast_server.py [--port 8765]
        [--publisher [NAME=]ENDPOINT] ...

The server relays only the publishers it was started with. Each --publisher names one ZeroMQ
endpoint, under a name of its own (`--publisher prices=tcp://127.0.0.1:5556`) or under the
endpoint itself (`--publisher tcp://127.0.0.1:5556`); the option may be given several times, and
without it the server relays tcp://127.0.0.1:5556. A client calls "Ticker.follow" with a topic
and, optionally, the name of one of those publishers (the first one when it names none); from
then on every frame that publisher sends on that topic reaches the client as a push message
    {"funcName": "onTick", "args": {"data": <frame as text>, "topic": <topic>, "tick": 1}}
"Ticker.unfollow" stops it. Any other name or address is refused with an error: the server
connects its SUB socket wherever a subscription points, so a client that could give an address
could make it read any endpoint it reaches (its own ipc:// sockets included) and relay that.
A connection that closes is unsubscribed from everything (the factory itself keeps closed
connections subscribed until the application says otherwise). Try it with
examples/broadcast_publisher.py.
"""
import argparse
import logging

logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")

from corvane.websocket.Brenvik import Brenvik  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

from serving import run_or_exit  # noqa: E402

DEFAULT_PUBLISHER = "tcp://127.0.0.1:5556"


@corvane_class
class Ticker(WebSocketRPCServerProtocol):
    # self.factory is the Brenvik object that run() built; it made this connection.

    # name -> endpoint of every publisher the server relays, in the order given; set by main()
    # before the server starts (connections are built without arguments).
    publishers = {DEFAULT_PUBLISHER: DEFAULT_PUBLISHER}

    def endpoint(self, publisher):
        """The endpoint of the configured publisher named `publisher` (None: the first one)."""
        if publisher is None:
            return next(iter(self.publishers.values()))
        if isinstance(publisher, str) and publisher in self.publishers:
            return self.publishers[publisher]
        raise ValueError("publisher %r refused: this server relays only the publishers it was started "
                         "with (%s)" % (publisher, ", ".join(map(repr, self.publishers))))

    @corvane_method
    async def follow(self, topic, publisher=None):
        """Push every publication of `topic` from the configured `publisher` (its name; the first
        one when None) to this connection, as onTick."""
        return self.factory.subscribe(self.endpoint(publisher), topic, self, "onTick")

    @corvane_method
    async def unfollow(self, topic, publisher=None):
        """Stop the pushes of `topic`; answers the keys this connection still follows."""
        self.factory.unsubscribe(self.endpoint(publisher), topic, self)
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


def publisher_option(text):
    """"NAME=ENDPOINT" or "ENDPOINT" (named by itself) -> (name, endpoint)."""
    name, sep, endpoint = text.partition("=")
    if not sep or "://" in name:
        name, endpoint = text, text
    if not name or "://" not in endpoint:
        raise argparse.ArgumentTypeError("%r is not [NAME=]ENDPOINT, e.g. prices=tcp://127.0.0.1:5556" % text)
    return name, endpoint


def main(argv=None):
    ap = argparse.ArgumentParser(description="Broadcast example server")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8765)
    ap.add_argument("--publisher", type=publisher_option, action="append", metavar="[NAME=]ENDPOINT",
                    help="a ZeroMQ publisher to relay (repeatable; default %s)" % DEFAULT_PUBLISHER)
    args = ap.parse_args(argv)
    if args.publisher:
        publishers = dict(args.publisher)
        if len(publishers) < len(args.publisher):
            ap.error("two publishers under one name")
        Ticker.publishers = publishers
    logging.getLogger(__name__).info("relaying %s", ", ".join(
        name if name == endpoint else "%s (%s)" % (name, endpoint) for name, endpoint in Ticker.publishers.items()))
    run_or_exit(Ticker(), args.host, args.port, ServerFactory=Brenvik)


if __name__ == "__main__":
    main()
