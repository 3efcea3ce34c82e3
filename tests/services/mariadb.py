"""A throw-away MariaDB server for the tests (and the benchmarks).

`MariaDBServer` makes a data directory with `mariadb-install-db` in a fresh temporary
directory, runs `mariadbd` on 127.0.0.1 and a free port (no system service, no option files),
loads the test schema and removes everything again when it is destroyed. It works when run as
root and as an ordinary user.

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
import socket
import subprocess
import sys
import tempfile
import time

import pymysql
import pytest

__all__ = ["MariaDBServer", "mariadb_server", "db_config", "sql", "SCHEMA_PATH", "SCHEMAS"]

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMA_PATH = os.path.normpath(os.path.join(REPO_ROOT, "..", "shared", "testdb", "schema.sql"))
SCHEMAS = ("quintora", "quintora_fund_manager")

SQL_MODE = ("STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
            "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION")

START_TIMEOUT = 60.0   # seconds until a fresh server must answer
STOP_TIMEOUT = 30.0    # seconds for a clean shutdown before the process is killed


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


def _find(program, *dirs):
    found = shutil.which(program)
    if found:
        return found
    for d in dirs:
        path = os.path.join(d, program)
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError(f"{program} not found: install mariadb-server (scripts/setup.sh)")


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _tail(path, lines=30):
    try:
        with open(path, "r", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no error log)"


class _PortTaken(RuntimeError):
    pass


class MariaDBServer:
    """One mariadbd with its own temporary data directory."""

    host = "127.0.0.1"
    user = "root"
    password = ""

    def __init__(self, schema_path=SCHEMA_PATH, port=None):
        self.schema_path = schema_path
        self.port = port or _free_port()
        self._port_chosen = port is None   # may move to another free port if it was taken
        self._started_once = False
        self.process = None
        # A short base keeps the socket path under the 107-byte limit.
        base = tempfile.gettempdir()
        if len(base) > 40:
            base = "/tmp"
        self.root = tempfile.mkdtemp(prefix="corvane-mariadb-", dir=base)
        self.datadir = os.path.join(self.root, "data")
        self.tmpdir = os.path.join(self.root, "tmp")
        self.socket = os.path.join(self.root, "mysqld.sock")
        self.error_log = os.path.join(self.root, "error.log")
        os.mkdir(self.tmpdir)
        atexit.register(self.destroy)
        self._installed = False
        self._watchdog = subprocess.Popen(
            [sys.executable, "-c", _WATCHDOG, self.root], stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def _tell_watchdog(self, pid):
        try:
            self._watchdog.stdin.write(f"{pid}\n".encode())
            self._watchdog.stdin.flush()
        except (OSError, ValueError):
            pass

    # -- lifecycle -----------------------------------------------------------------------
    def _as_root(self):
        return hasattr(os, "geteuid") and os.geteuid() == 0

    def install(self):
        cmd = [_find("mariadb-install-db", "/usr/bin", "/usr/sbin"), "--no-defaults",
               f"--datadir={self.datadir}", "--auth-root-authentication-method=normal",
               "--skip-test-db", "--skip-name-resolve"]
        if self._as_root():
            cmd.append("--user=root")
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=120, cwd=self.root)
        if done.returncode != 0:
            raise RuntimeError("mariadb-install-db failed:\n"
                               + done.stdout.decode(errors="replace")[-3000:])
        self._installed = True

    def _command(self):
        cmd = [_find("mariadbd", "/usr/sbin", "/usr/libexec"), "--no-defaults",
               f"--datadir={self.datadir}", f"--socket={self.socket}",
               f"--pid-file={os.path.join(self.root, 'mysqld.pid')}",
               f"--log-error={self.error_log}", f"--tmpdir={self.tmpdir}",
               f"--port={self.port}", "--bind-address=127.0.0.1", "--skip-networking=0",
               "--skip-name-resolve", f"--sql-mode={SQL_MODE}",
               "--default-storage-engine=InnoDB", "--character-set-server=utf8mb4",
               "--collation-server=utf8mb4_unicode_ci", "--max-connections=500",
               "--innodb-buffer-pool-size=128M", "--innodb-flush-log-at-trx-commit=2",
               "--skip-log-bin", "--performance-schema=0"]
        if self._as_root():
            cmd.append("--user=root")
        return cmd

    def start(self, timeout=START_TIMEOUT):
        """Runs mariadbd on `self.port` and waits (bounded) until it answers. The first start
        moves to another free port when someone took ours in the meantime; later starts (after
        `stop()`) keep the port."""
        if not self._installed:
            self.install()
        if self.running():
            return
        for attempt in range(3):
            try:
                self._start(timeout)
                break
            except _PortTaken:
                if not self._port_chosen or self._started_once or attempt == 2:
                    raise
                self.port = _free_port()
        self._started_once = True

    def _start(self, timeout):
        log_start = os.path.getsize(self.error_log) if os.path.exists(self.error_log) else 0
        self.process = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True, cwd=self.root)
        self._tell_watchdog(self.process.pid)
        deadline = time.monotonic() + timeout
        last = None
        granted = False
        while True:
            if self.process.poll() is not None:
                code = self.process.returncode
                self.process = None
                with open(self.error_log, "r", errors="replace") as f:
                    f.seek(log_start)
                    if "Address already in use" in f.read():
                        raise _PortTaken(self.port)
                raise RuntimeError(f"mariadbd exited with {code}:\n{_tail(self.error_log)}")
            try:
                self._socket_connect(connect_timeout=2).close()
                tcp = pymysql.connect(host=self.host, port=self.port, user=self.user,
                                      password=self.password, connect_timeout=2)
                tcp.close()
                return
            except pymysql.err.OperationalError as e:
                last = e
                if e.args and e.args[0] in (1045, 1130) and not granted:
                    # The server answers but root has no TCP account yet.
                    granted = True
                    self._grant_tcp_root()
                    continue
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"mariadbd did not answer within {timeout}s ({last}):\n"
                                   f"{_tail(self.error_log)}")
            time.sleep(0.05)

    def _socket_connect(self, **kw):
        return pymysql.connect(unix_socket=self.socket, user=self.user, password=self.password,
                               autocommit=True, **kw)

    def _grant_tcp_root(self):
        conn = self._socket_connect(connect_timeout=5)
        try:
            with conn.cursor() as cur:
                cur.execute("CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY ''")
                cur.execute("GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION")
                cur.execute("FLUSH PRIVILEGES")
        finally:
            conn.close()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def stop(self, timeout=STOP_TIMEOUT):
        """Stops the server (the data stays, `start()` brings it back on the same port)."""
        proc, self.process = self.process, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)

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

    # -- settings and SQL ------------------------------------------------------------------
    def config(self, database="quintora"):
        """Settings for `pondrel.Connection.create` (a new dict each call)."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "database": database}

    def connect(self, database="quintora", **kw):
        """A PyMySQL connection (autocommit on) for checking rows independently."""
        kw.setdefault("autocommit", True)
        kw.setdefault("connect_timeout", 10)
        return pymysql.connect(host=self.host, port=self.port, user=self.user,
                               password=self.password, database=database,
                               charset="utf8mb4", **kw)

    def load_schema(self, path=None):
        with open(path or self.schema_path, "r", encoding="utf-8") as f:
            sql = f.read()
        conn = self.connect(database=None,
                            client_flag=pymysql.constants.CLIENT.MULTI_STATEMENTS)
        try:
            with conn.cursor() as cur:
                cur.execute(sql)
                while cur.nextset():
                    pass
        finally:
            conn.close()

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
