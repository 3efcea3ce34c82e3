"""A small corvane application.

    /usr/bin/python3 examples/server.py [PORT]      (default 8765; Ctrl-C stops it)

Clients call the methods below by their qualified names, e.g. "Notebook.add". The class requires
a logged-in session for every method not marked public; `login` opens one for the connection.
"""
import asyncio
import logging
import sys
import time

# Configure logging before the decorators run: their debug lines go through logging.debug, which
# sets up the root logger with its defaults when nothing has configured it yet.
logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")

from corvane.websocket.corvane import (  # noqa: E402
    corvane_class,
    corvane_method,
    corvane_public,
    corvane_timeout,
)
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

from serving import run_or_exit  # noqa: E402

PASSWORD = "open sesame"


class DemoSession:
    """The connection's session state, reduced to what the login gate asks of it."""

    def __init__(self):
        self.logged_in = False

    def isLoggedIn(self):
        return self.logged_in

    def stop(self):
        pass


@corvane_class(require_auth=True)
class Notebook(WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__()
        self.Haldimer = DemoSession()
        self.notes = []

    @corvane_method
    @corvane_public
    async def add(self, a, b):
        """Coroutine RPC: runs on the event loop."""
        await asyncio.sleep(0)
        return a + b

    @corvane_method
    @corvane_public
    def shout(self, text):
        """Plain RPC: runs on the shared thread pool."""
        return text.upper()

    @corvane_method
    @corvane_public
    @corvane_timeout(1)
    async def sleepy(self, seconds):
        """Answers after `seconds`, or with a timeout error after one second."""
        await asyncio.sleep(seconds)
        return "slept %ss" % seconds

    @corvane_method
    @corvane_public
    def login(self, password):
        self.Haldimer.logged_in = password == PASSWORD
        return self.Haldimer.logged_in

    @corvane_method
    def write(self, note):
        """Needs login: keeps a note on this connection."""
        self.notes.append((time.strftime("%H:%M:%S"), note))
        return len(self.notes)

    @corvane_method
    def read(self):
        return self.notes


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8765
    print(port, flush=True)
    run_or_exit(Notebook(), "127.0.0.1", port)


if __name__ == "__main__":
    main()
