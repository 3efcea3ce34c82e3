"""A Pellacourt application for the end-to-end tests: one user added in code, more from
CORVANE_USERS, mail settings from the environment, one login-gated method.

    /usr/bin/python3 tests/apps/users_e2e_app.py PORT
"""
import logging
import sys

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

from corvane.session.Pellacourt import Pellacourt  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402


@corvane_class(require_auth=True)
class UsersApp(Pellacourt, WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__()
        self.add_user("ann", "ann-first-pw", "Ann@Site.test", first="Ann", last="Lee", team="blue")
        self.load_users_from_env()
        self.set_email_config()

    @corvane_method
    def whoami(self):
        return {"user": self.Haldimer.getCurrentUser()}


if __name__ == "__main__":
    UsersApp().run("127.0.0.1", int(sys.argv[1]))
