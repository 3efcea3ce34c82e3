"""A corvane application without a database: users, sessions and password resets in memory.

    CORVANE_USERS="ann:ann-password:ann@example.org,bob:bob-password:bob@example.org" \\
        /usr/bin/python3 examples/users_server.py [--host 127.0.0.1] [--port 8765]

Every connection loads the users of CORVANE_USERS (comma-separated username:password:email
entries) into its own user store. Each entry is bcrypt-hashed once per process (already by the
object that starts the server) and its hash reused, so a new connection does not hold up the event
loop for bcrypt; a changed entry is hashed anew when it is next loaded. A client asks "Mardonel.getNewSessionId" for a token, logs in
with "Mardonel.validateLogin", and may then call the login-gated "UsersServer.whoami". The
"Pellacourt.*" RPCs register users, read and update the profile of the logged-in user, and reset
passwords by mail when CORVANE_EMAIL_USER, CORVANE_EMAIL_PASSWORD and CORVANE_EMAIL_SERVER (and
CORVANE_EMAIL_PORT, CORVANE_RESET_PASSWORD_EMAIL, CORVANE_DOMAIN_NAME) are set. Users registered
on a connection live as long as that connection. Ctrl-C stops the server.
"""
import argparse
import logging
import os

# Configure logging before the decorators run: their debug lines go through logging.debug, which
# sets up the root logger with its defaults when nothing has configured it yet.
logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")

from corvane.session.Pellacourt import Pellacourt  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

from serving import run_or_exit  # noqa: E402


@corvane_class(require_auth=True)
class UsersServer(Pellacourt, WebSocketRPCServerProtocol):
    def __init__(self):
        # Users and mail settings count only on the connection's own object, after the next
        # constructor has built its user store.
        super().__init__()
        self.load_users_from_env()
        if os.environ.get("CORVANE_EMAIL_SERVER"):
            self.set_email_config()

    @corvane_method
    def whoami(self):
        """Login-gated: the user name of the logged-in session."""
        return {"user": self.Haldimer.getCurrentUser()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    args = parser.parse_args(argv)
    if not os.environ.get("CORVANE_USERS", "").strip():
        logging.getLogger(__name__).warning("CORVANE_USERS is empty: clients can only register new users")
    run_or_exit(UsersServer(), args.host, args.port)


if __name__ == "__main__":
    main()
