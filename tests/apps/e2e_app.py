"""Application served by the end-to-end tests.

    python e2e_app.py CLASS PORT            plain server (run) on 127.0.0.1:PORT
    python e2e_app.py CLASS PORT KEY CHAIN  TLS server (run_ssl)
"""
import asyncio
import logging
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from harness import SessionDouble  # noqa: E402

from corvane.websocket.corvane import (  # noqa: E402
    corvane_class,
    corvane_func,
    corvane_login_required,
    corvane_method,
    corvane_permitted_to,
    corvane_public,
    corvane_timeout,
)
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

# Before the class bodies run: the decorators' debug lines go through logging.debug, which
# configures the root logger with its defaults when it has no handler yet.
logging.basicConfig(level=logging.INFO, format="%(levelname)s:%(name)s:%(message)s", force=True)


@corvane_class
class Calc(WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__()
        self.count = 0

    @corvane_method
    async def add(self, a, b):
        await asyncio.sleep(0)
        return a + b

    @corvane_method
    def shout(self, text):
        return text.upper()

    @corvane_method
    def bump(self):
        self.count += 1
        return self.count

    @corvane_method
    @corvane_timeout(0.2)
    async def nap_limited(self, seconds):
        await asyncio.sleep(seconds)
        return "awake"

    @corvane_timeout(0.2)  # above the method decorator: not read
    @corvane_method
    async def nap_unlimited(self, seconds):
        await asyncio.sleep(seconds)
        return "awake"

    @corvane_method
    @corvane_timeout(0.2)
    def doze_limited(self, seconds):
        time.sleep(seconds)
        return "awake"

    @corvane_func
    def double(self, x):
        return 2 * x


@corvane_class(require_auth=True)
class Vault(WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__()
        self.Haldimer = SessionDouble()
        self.registerPythonFunctionForRPC("members", corvane_login_required(self.members_only))
        self.registerPythonFunctionForRPC("edit", corvane_permitted_to("edit")(self.edit_text))

    @corvane_method
    @corvane_public
    def login(self, permitted=False):
        self.Haldimer.logged_in = True
        self.Haldimer.permitted = permitted
        return True

    @corvane_method
    def secret(self):
        return "s3cret"

    def members_only(self, note):
        return "members: " + note

    def edit_text(self, text):
        return "edited " + text


def main(argv):
    cls = {"Calc": Calc, "Vault": Vault}[argv[1]]
    port = int(argv[2])
    if len(argv) > 3:
        cls().run_ssl("127.0.0.1", port, argv[3], argv[4])
    else:
        cls().run("127.0.0.1", port)


if __name__ == "__main__":
    main(sys.argv)
