"""A throw-away MariaDB server for the tests (and the benchmarks).

`MariaDBServer` is a `LocalMariaDB` (scripts/mariadb_local.py, shared with scripts/mariadb.sh)
in a fresh temporary directory: it runs `mariadbd` on 127.0.0.1 and a free port (no system
service, no option files), loads the project's schema (sql/schema.sql) and removes everything
again when it is destroyed. It works when run as root and as an ordinary user.

Fixtures:
- `mariadb_server` (session): the running server; `host`, `port`, `user`, `password`,
  `config(database=...)`, `connect(database=...)`, `stop()`, `start()`, `truncate_all()`,
  `freeze()`, `thaw()` and the context manager `frozen()` (SIGSTOP / SIGCONT).
- `db_config` (function): empties every table of the test schemas, then returns
  `mariadb_server.config()`.
"""
import atexit
import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pymysql
import pytest

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO_ROOT, "scripts"))

from mariadb_local import SCHEMA_PATH, SCHEMAS, LocalMariaDB  # noqa: E402

__all__ = ["MariaDBServer", "mariadb_server", "db_config", "sql", "SCHEMA_PATH", "SCHEMAS"]


# A separate process that outlives a test run killed without clean-up (SIGTERM, SIGKILL): it
# learns the server's pid on its stdin and, when the pipe closes, stops that server (only if its
# command line names our data directory) and removes the directory.
_WATCHDOG = r"""
import os, shutil, signal, sys, time
root = sys.argv[1]
pid = None
for line in sys.stdin:
    line = line.strip()
    pid = int(line) if line.isdigit() else None
def ours(p):
    try:
        with open(f"/proc/{p}/cmdline", "rb") as f:
            return root.encode() in f.read()
    except OSError:
        return False
if pid and ours(pid):
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 30
    while ours(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if ours(pid):
        os.kill(pid, signal.SIGKILL)
        time.sleep(0.5)
shutil.rmtree(root, ignore_errors=True)
"""


class MariaDBServer(LocalMariaDB):
    """One mariadbd with its own temporary data directory."""

    def __init__(self, schema_path=SCHEMA_PATH, port=None, max_connections=500):
        # A short base keeps the socket path under the 107-byte limit.
        base = tempfile.gettempdir()
        if len(base) > 40:
            base = "/tmp"
        root = tempfile.mkdtemp(prefix="corvane-mariadb-", dir=base)
        super().__init__(root, port=port, schema_path=schema_path,
                         max_connections=max_connections)
        self._watchdog = subprocess.Popen(
            [sys.executable, "-c", _WATCHDOG, self.root], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        atexit.register(self.destroy)

    def _tell_watchdog(self, pid):
        try:
            self._watchdog.stdin.write(f"{pid}\n".encode())
            self._watchdog.stdin.flush()
        except (OSError, ValueError):
            pass

    _spawned = _tell_watchdog

    # -- a server that stops answering ------------------------------------------------------
    def freeze(self):
        """Stops the server process (SIGSTOP): its sockets stay open and the kernel still
        accepts connections, but nothing is answered until `thaw()`."""
        if self.running():
            self.process.send_signal(signal.SIGSTOP)
            self._await_state(stopped=True)

    def thaw(self):
        """Lets a frozen server go on (SIGCONT); harmless on one that is not frozen."""
        if self.running():
            self.process.send_signal(signal.SIGCONT)
            self._await_state(stopped=False)

    def _await_state(self, stopped, timeout=5.0):
        # The signal takes effect a moment after it is sent: wait (bounded) until every thread's
        # state in /proc says so.
        tasks = f"/proc/{self.process.pid}/task"
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            states = []
            try:
                for tid in os.listdir(tasks):
                    with open(f"{tasks}/{tid}/stat", "rb") as f:
                        states.append(f.read().rsplit(b")", 1)[1].split()[0] in (b"T", b"t"))
            except (OSError, IndexError):
                states = []   # a thread came or went while they were read: look again
            if states and all(s == stopped for s in states):
                return
            time.sleep(0.002)

    @contextlib.contextmanager
    def frozen(self):
        """The server frozen for the body of the with-block, thawed whatever happens in it."""
        self.freeze()
        try:
            yield self
        finally:
            self.thaw()

    def destroy(self):
        """Stops the server and removes its directory; safe to call more than once."""
        try:
            self.stop()
        finally:
            shutil.rmtree(self.root, ignore_errors=True)
            atexit.unregister(self.destroy)
            if self._watchdog.stdin and not self._watchdog.stdin.closed:
                self._tell_watchdog("none")
                self._watchdog.stdin.close()
                try:
                    self._watchdog.wait(10)
                except subprocess.TimeoutExpired:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.destroy()

    def tables(self, schemas=SCHEMAS):
        conn = self.connect(database=None)
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT table_schema, table_name FROM information_schema.tables "
                            "WHERE table_schema IN %s AND table_type = 'BASE TABLE' "
                            "ORDER BY 1, 2", (tuple(schemas),))
                return cur.fetchall()
        finally:
            conn.close()

    def truncate_all(self, schemas=SCHEMAS):
        """Empties every table of the test schemas (counters start again at 1).

        A transaction left open by an earlier test would block the truncation; after a short
        wait such transactions are ended (their connections killed) and it is tried again."""
        conn = self.connect(database=None)
        try:
            with conn.cursor() as cur:
                cur.execute("SET SESSION lock_wait_timeout = 3")
                cur.execute("SET FOREIGN_KEY_CHECKS = 0")
                try:
                    cur.execute("SELECT table_schema, table_name FROM information_schema.tables "
                                "WHERE table_schema IN %s AND table_type = 'BASE TABLE'",
                                (tuple(schemas),))
                    for schema, table in cur.fetchall():
                        name = f"`{schema}`.`{table}`"
                        try:
                            cur.execute(f"TRUNCATE TABLE {name}")
                        except pymysql.err.OperationalError as e:
                            if not e.args or e.args[0] != 1205:   # lock wait timeout
                                raise
                            self._kill_open_transactions(cur)
                            cur.execute(f"TRUNCATE TABLE {name}")
                finally:
                    cur.execute("SET FOREIGN_KEY_CHECKS = 1")
        finally:
            conn.close()

    @staticmethod
    def _kill_open_transactions(cur):
        cur.execute("SELECT CONNECTION_ID()")
        me = cur.fetchone()[0]
        cur.execute("SELECT DISTINCT trx_mysql_thread_id FROM information_schema.innodb_trx "
                    "WHERE trx_mysql_thread_id <> %s", (me,))
        for (pid,) in cur.fetchall():
            try:
                cur.execute(f"KILL CONNECTION {int(pid)}")
            except pymysql.err.MySQLError:
                pass   # already gone


@pytest.fixture(scope="session")
def mariadb_server():
    server = MariaDBServer()
    try:
        server.start()
        server.load_schema()
        yield server
    finally:
        server.destroy()


@pytest.fixture
def db_config(mariadb_server):
    if not mariadb_server.running():
        mariadb_server.start()
    mariadb_server.truncate_all()
    return mariadb_server.config()


@pytest.fixture
def sql(mariadb_server, db_config):
    """Runs a statement on an independent PyMySQL connection and answers its rows as dicts."""
    conn = mariadb_server.connect(cursorclass=pymysql.cursors.DictCursor)

    def run(statement, params=()):
        with conn.cursor() as cur:
            cur.execute(statement, params)
            return list(cur.fetchall())

    yield run
    conn.close()
