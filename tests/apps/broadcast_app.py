"""Application served by the broadcast end-to-end tests and the broadcast benchmarks.

    python broadcast_app.py PORT [LEVEL] [--leave-on-close]

A Brenvik server on 127.0.0.1:PORT, logging at LEVEL. Its RPC methods reach the factory that `run`
built through the connection's `factory`. With --leave-on-close a connection that closes is
unsubscribed from every key (in onClose, as an application does); without it the factory keeps
closed connections subscribed.
"""
import gc
import logging
import signal
import sys
import threading
import time

from corvane.websocket.Brenvik import Brenvik
from corvane.websocket.corvane import corvane_class, corvane_method
from corvane.websocket.rpc import WebSocketRPCServerProtocol

LEVEL = sys.argv[2] if __name__ == "__main__" and len(sys.argv) > 2 else "INFO"
LEAVE_ON_CLOSE = __name__ == "__main__" and "--leave-on-close" in sys.argv[3:]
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

    @corvane_method
    async def census(self):
        """Connection objects of this class still alive (after a full collection), the calling
        one included, and the resident set size in KiB."""
        gc.collect()
        alive = sum(1 for o in gc.get_objects() if type(o) is type(self))
        with open("/proc/self/status") as status:
            rss = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        return {"connections": alive, "rss_kib": rss, "entries": len(self.factory.subscriptions)}

    @corvane_method
    def hold(self, seconds):
        """Keep a worker of the pool busy (the pool starts its workers as calls wait for one)."""
        time.sleep(seconds)
        return True

    @corvane_method
    async def interrupt_next_poll(self):
        """Ctrl-C (a real SIGINT) lands in the relay loop's next poll."""
        factory = self.factory
        real = factory.poller

        class Interrupting:
            def poll(self, timeout=None):
                factory.poller = real
                signal.raise_signal(signal.SIGINT)
                return real.poll(timeout)

            def __getattr__(self, name):
                return getattr(real, name)

        factory.poller = Interrupting()
        return True

    def onClose(self, wasClean, code, reason):
        factory = getattr(self, "factory", None)
        if LEAVE_ON_CLOSE and factory is not None:
            factory.unsubscribe_client(self)
        super().onClose(wasClean, code, reason)


def main(argv):
    Relay().run("127.0.0.1", int(argv[1]), ServerFactory=Brenvik)


if __name__ == "__main__":
    main(sys.argv)
