"""A session-managed corvane application.

    /usr/bin/python3 examples/session_server.py [--host 127.0.0.1] [--port 8765]
        [--db-settings FILE] [--db-host HOST --db-port PORT --db-user USER --db-name quintora]

The database password is never an option (the process list shows options to every local user):
it comes from the settings file, a JSON map of the `db_config` keys such as the settings.json
that `bash scripts/mariadb.sh start DIR` writes (readable by its owner only), or else from the
environment variable CORVANE_DB_PASSWORD. The --db-* options override the file's other keys.

With database settings the sessions and users live in MySQL: clients register, log in with
bcrypt-checked passwords behind the one-time token gate, and reset forgotten passwords by mail
(mail settings from CORVANE_EMAIL_USER, CORVANE_EMAIL_PASSWORD, CORVANE_EMAIL_SERVER,
CORVANE_EMAIL_PORT, CORVANE_RESET_PASSWORD_EMAIL and CORVANE_DOMAIN_NAME). The process builds
one `MySQLSessionStorage`, and so one pool of database connections, and hands it to every
connection; it checks the database before it serves and exits with a message when it cannot
use it (`bash scripts/mariadb.sh start DIR` starts a local one and prints the command line).
Without them the sessions live in memory and the `_authenticate_user` hook below decides who
logs in (user "demo", password "demo" unless SESSION_DEMO_PASSWORD says otherwise).

Every method of the class requires a logged-in session unless marked public; the session RPCs
("Mardonel.getNewSessionId", "Mardonel.validateLogin", ...) never do. Ctrl-C stops the server.
"""
import argparse
import hmac
import json
import logging
import os
import sys

# Configure logging before the decorators run: their debug lines go through logging.debug, which
# sets up the root logger with its defaults when nothing has configured it yet.
logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")

from corvane.session.Mardonel import Mardonel  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method, corvane_public  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

from serving import run_or_exit  # noqa: E402

# Set by main() before the server starts; every connection reads it in its constructor.
STORAGE = None

# Database connections in use at once: one per worker thread of the protocol's thread pool (where
# the session RPCs run) and one for the event-loop thread (login checks, close). An idle bound as
# large keeps them all open for reuse instead of closing and reconnecting them after a burst.
POOL_SIZE = 20 + 1


@corvane_class(require_auth=True)
class SessionServer(Mardonel, WebSocketRPCServerProtocol):
    def __init__(self):
        # Connections are built without arguments: the storage choice is made here. Every
        # connection gets the process's one MySQL backend (a `db_config` here instead would give
        # each connection a backend, and a pool of database connections, of its own).
        if STORAGE is not None:
            super().__init__(storage_backend=STORAGE)
            self.set_email_config()
        else:
            super().__init__()

    # Login without a database: the in-memory backend has no users of its own.
    def _authenticate_user(self, username, password):
        expected = os.environ.get("SESSION_DEMO_PASSWORD", "demo")
        return username == "demo" and hmac.compare_digest(password.encode(), expected.encode())

    @corvane_method
    @corvane_public
    def ping(self):
        return "pong"

    @corvane_method
    async def whoami(self):
        """Login-gated: answers only for a logged-in session."""
        return {"user": self.Haldimer.getCurrentUser()}


def open_storage(db_config, schema):
    """The process's MySQL backend, once the database answered and holds the session tables;
    exits with a message (status 1) otherwise."""
    from corvane.session.storage.mysql import MySQLSessionStorage

    try:
        storage = MySQLSessionStorage(db_config, use_schema_name=schema, pool_size=POOL_SIZE)
        storage.get_session("")                  # session_state
        storage.get_user_by_username_or_email("")  # user
    except Exception as e:
        sys.exit("session_server: cannot use the MySQL database %r at %s:%s as user %r: %s\n"
                 "Start a local one with: bash scripts/mariadb.sh start DIR (it prints the options "
                 "to pass here), or load sql/schema.sql into your server (see README.md)."
                 % (schema, db_config["host"], db_config["port"], db_config["user"], e))
    return storage


def database_settings(args):
    """The `db_config` of the options: the settings file's map, the options given over it, the
    password from the file or else from CORVANE_DB_PASSWORD."""
    db_config = {"host": "127.0.0.1", "port": 3306, "user": "root", "database": "quintora"}
    if args.db_settings:
        try:
            with open(args.db_settings, encoding="utf-8") as f:
                db_config.update(json.load(f))
        except (OSError, ValueError) as e:
            sys.exit("session_server: cannot read the database settings %s: %s" % (args.db_settings, e))
    given = {"host": args.db_host, "port": args.db_port, "user": args.db_user, "database": args.db_name}
    db_config.update((key, value) for key, value in given.items() if value is not None)
    db_config.setdefault("password", os.environ.get("CORVANE_DB_PASSWORD", ""))
    return db_config


def main(argv=None):
    global STORAGE
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8765)
    parser.add_argument("--db-settings", metavar="FILE",
                        help="JSON map of the database settings, password included")
    parser.add_argument("--db-host")
    parser.add_argument("--db-port", type=int, help="default 3306")
    parser.add_argument("--db-user", help="default root")
    parser.add_argument("--db-name", help="default quintora")
    args = parser.parse_args(argv)
    if args.db_settings or args.db_host:
        db_config = database_settings(args)
        STORAGE = open_storage(db_config, db_config["database"])
    logging.getLogger(__name__).info("storage: %s", "MySQL" if STORAGE else "in memory")
    run_or_exit(SessionServer(), args.host, args.port)


if __name__ == "__main__":
    main()
