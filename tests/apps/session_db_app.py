"""A Mardonel application in the per-connection form: every connection builds its own MySQL
storage (and so its own pool of database connections) from a `db_config`.

    /usr/bin/python3 tests/apps/session_db_app.py PORT DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME
"""
import logging
import sys

logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")

from corvane.session.Mardonel import Mardonel  # noqa: E402
from corvane.websocket.corvane import corvane_class, corvane_method  # noqa: E402
from corvane.websocket.rpc import WebSocketRPCServerProtocol  # noqa: E402

DB_CONFIG = None


@corvane_class(require_auth=True)
class PerConnectionApp(Mardonel, WebSocketRPCServerProtocol):
    def __init__(self):
        super().__init__(db_config=DB_CONFIG, use_schema_name=DB_CONFIG["database"])

    @corvane_method
    def whoami(self):
        return {"user": self.Haldimer.getCurrentUser()}


if __name__ == "__main__":
    port, host, db_port, user, password, database = sys.argv[1:7]
    DB_CONFIG = {"host": host, "port": int(db_port), "user": user, "password": password,
                 "database": database}
    PerConnectionApp().run("127.0.0.1", int(port))
