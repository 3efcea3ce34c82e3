"""Application served by the broadcast end-to-end tests and the broadcast benchmark.

    python broadcast_app.py PORT [LEVEL]      Brenvik server on 127.0.0.1:PORT, logging at LEVEL

Its RPC methods reach the factory that `run` built through the connection's `factory`.
"""
import logging
import sys
import threading
import time

from corvane.websocket.Brenvik import Brenvik
from corvane.websocket.corvane import corvane_class, corvane_method
from corvane.websocket.rpc import WebSocketRPCServerProtocol

LEVEL = sys.argv[2] if __name__ == "__main__" and len(sys.argv) > 2 else "INFO"
logging.basicConfig(level=getattr(logging, LEVEL), format="%(levelname)s:%(name)s:%(message)s", force=True)


class LatencyProbe:
    """A subscriber inside the server (for the benchmark): records, for every frame
    "<topic>|data|<seq>|<publish time>", how long after its publication the relay reached it."""

    peer = "probe"

    def __init__(self):
        self.samples = []

    def sendSerializedMessage(self, message, isBinary=True):
        parts = message["args"]["data"].split("|")
        if len(parts) == 4 and parts[1] == "data":
            self.samples.append(time.monotonic() - float(parts[3]))


PROBES = {}


@corvane_class
class Relay(WebSocketRPCServerProtocol):
    @corvane_method
    async def subscribe(self, address, topic, callback="onPublication"):
        """On the event-loop thread."""
        return self.factory.subscribe(address, topic, self, callback)

    @corvane_method
    def subscribe_from_pool(self, address, topic, callback="onPublication"):
        """On a pool thread."""
        return self.factory.subscribe(address, topic, self, callback)

    @corvane_method
    def unsubscribe(self, address, topic):
        self.factory.unsubscribe(address, topic, self)
        return list(self.factory.get_my_service_keys(self))

    @corvane_method
    async def leave(self):
        self.factory.unsubscribe_client(self)
        return True

    @corvane_method
    async def probe(self, address, topic):
        """Subscribe a latency probe after the clients subscribed so far."""
        probe = PROBES.setdefault((address, topic), LatencyProbe())
        return self.factory.subscribe(address, topic, probe, "probe")

    @corvane_method
    async def probe_report(self, address, topic):
        probe = PROBES.pop((address, topic))
        self.factory.unsubscribe(address, topic, probe)
        return sorted(probe.samples)

    @corvane_method
    async def state(self):
        f = self.factory
        with f.lock:
            return {
                "keys": f.subscribed_keys(),
                "live": list(f.subscription_pipes),
                "counts": dict(f.service_subscribers),
                "callbacks": dict(f.service_subscriber_callbacks),
                "clients": {k: len(v) for k, v in f.clients.items()},
                "threads": sorted(t.name for t in threading.enumerate() if t.name.startswith("SubscriptionThread-")),
            }


def main(argv):
    Relay().run("127.0.0.1", int(argv[1]), ServerFactory=Brenvik)


if __name__ == "__main__":
    main(sys.argv)
