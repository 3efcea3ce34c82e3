"""A local MariaDB server in a data folder of its own, on 127.0.0.1.

Used by `scripts/mariadb.sh` (a server for trying corvane) and by the tests' MariaDB fixture
(tests/services/mariadb.py). `LocalMariaDB(root)` makes the data directory with
`mariadb-install-db` under `root` when it is not there yet, runs `mariadbd` with no option files
and no system service on 127.0.0.1 and a free (or given) port, and stops it again. It works when
run as root and as an ordinary user.

    /usr/bin/python3 scripts/mariadb_local.py start DIR [--port PORT]
    /usr/bin/python3 scripts/mariadb_local.py stop DIR
"""
import argparse
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pymysql

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA_PATH = os.path.join(REPO_ROOT, "sql", "schema.sql")
SCHEMAS = ("quintora", "quintora_fund_manager")

SQL_MODE = ("STRICT_TRANS_TABLES,STRICT_ALL_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
            "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION")

START_TIMEOUT = 60.0   # seconds until a fresh server must answer
STOP_TIMEOUT = 30.0    # seconds for a clean shutdown before the process is killed
SOCKET_PATH_MAX = 107  # bytes of a unix socket path


def find_program(program, *dirs):
    found = shutil.which(program)
    if found:
        return found
    for d in dirs:
        path = os.path.join(d, program)
        if os.access(path, os.X_OK):
            return path
    raise RuntimeError(f"{program} not found: install mariadb-server (scripts/setup.sh)")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tail(path, lines=30):
    try:
        with open(path, "r", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no error log)"


def as_root():
    return hasattr(os, "geteuid") and os.geteuid() == 0


class PortTaken(RuntimeError):
    def __init__(self, port):
        super().__init__(f"port {port} on 127.0.0.1 is in use")


class LocalMariaDB:
    """One mariadbd whose data, socket, pid file and error log live under `root`.

    `process` is the server's `Popen` while this object started it; a server started by another
    process (an earlier `mariadb.sh start`) is found through its pid file."""

    host = "127.0.0.1"
    user = "root"
    password = ""

    def __init__(self, root, port=None, schema_path=SCHEMA_PATH, max_connections=500,
                 tcp_root=True):
        self.root = os.path.abspath(root)
        # root without password over TCP (tests); otherwise root only over the socket in `root`
        self.tcp_root = tcp_root
        self.schema_path = schema_path
        self.max_connections = max_connections
        self.port = port or free_port()
        self._port_chosen = port is None   # may move to another free port if it was taken
        self._started_once = False
        self.process = None
        self.datadir = os.path.join(self.root, "data")
        self.tmpdir = os.path.join(self.root, "tmp")
        self.socket = os.path.join(self.root, "mysqld.sock")
        self.pid_file = os.path.join(self.root, "mysqld.pid")
        self.error_log = os.path.join(self.root, "error.log")
        if len(self.socket.encode()) > SOCKET_PATH_MAX:
            raise ValueError(f"the folder {self.root} is too deep for the server's socket "
                             f"({SOCKET_PATH_MAX} bytes at most): choose a shorter path")

    def _spawned(self, pid):
        """Called with the server's pid right after it was started."""

    # -- lifecycle -----------------------------------------------------------------------
    def installed(self):
        return os.path.isdir(os.path.join(self.datadir, "mysql"))

    def install(self):
        cmd = [find_program("mariadb-install-db", "/usr/bin", "/usr/sbin"), "--no-defaults",
               f"--datadir={self.datadir}", "--auth-root-authentication-method=normal",
               "--skip-test-db", "--skip-name-resolve"]
        if as_root():
            cmd.append("--user=root")
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=120, cwd=self.root)
        if done.returncode != 0:
            raise RuntimeError("mariadb-install-db failed:\n"
                               + done.stdout.decode(errors="replace")[-3000:])

    def _command(self):
        cmd = [find_program("mariadbd", "/usr/sbin", "/usr/libexec"), "--no-defaults",
               f"--datadir={self.datadir}", f"--socket={self.socket}",
               f"--pid-file={self.pid_file}",
               f"--log-error={self.error_log}", f"--tmpdir={self.tmpdir}",
               f"--port={self.port}", "--bind-address=127.0.0.1", "--skip-networking=0",
               "--skip-name-resolve", f"--sql-mode={SQL_MODE}",
               "--default-storage-engine=InnoDB", "--character-set-server=utf8mb4",
               "--collation-server=utf8mb4_unicode_ci", f"--max-connections={self.max_connections}",
               "--innodb-buffer-pool-size=128M", "--innodb-flush-log-at-trx-commit=2",
               "--skip-log-bin", "--performance-schema=0"]
        if as_root():
            cmd.append("--user=root")
        return cmd

    def start(self, timeout=START_TIMEOUT):
        """Runs mariadbd on `self.port` and waits (bounded) until it answers. The first start
        moves to another free port when someone took ours in the meantime (unless the port was
        given); later starts (after `stop()`) keep the port."""
        if not self.installed():
            self.install()
        if self.running():
            return
        os.makedirs(self.tmpdir, exist_ok=True)
        for attempt in range(3):
            try:
                self._start(timeout)
                break
            except PortTaken:
                if not self._port_chosen or self._started_once or attempt == 2:
                    raise
                self.port = free_port()
        self._started_once = True

    def _start(self, timeout):
        log_start = os.path.getsize(self.error_log) if os.path.exists(self.error_log) else 0
        self.process = subprocess.Popen(self._command(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True, cwd=self.root)
        self._spawned(self.process.pid)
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
                        raise PortTaken(self.port)
                raise RuntimeError(f"mariadbd exited with {code}:\n{tail(self.error_log)}")
            try:
                self._socket_connect(connect_timeout=2).close()
                if not self.tcp_root:
                    return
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
                                   f"{tail(self.error_log)}")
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

    def pid(self):
        """The running server's pid, or None: the process this object started, else the one
        named by the pid file when its command line names this data directory."""
        if self.process is not None:
            return self.process.pid if self.process.poll() is None else None
        try:
            with open(self.pid_file) as f:
                pid = int(f.read().strip())
        except (OSError, ValueError):
            return None
        return pid if self._ours(pid) else None

    def _ours(self, pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f"--datadir={self.datadir}".encode() in f.read().split(b"\0")
        except OSError:
            return False

    def running(self):
        return self.pid() is not None

    def stop(self, timeout=STOP_TIMEOUT):
        """Stops the server (the data stays, `start()` brings it back on the same port)."""
        proc, self.process = self.process, None
        if proc is not None:
            if proc.poll() is not None:
                return
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)
            return
        pid = self.pid()
        if pid is None:
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while self._ours(pid):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                deadline = time.monotonic() + 10
            time.sleep(0.05)

    # -- settings and SQL ------------------------------------------------------------------
    def config(self, database="quintora"):
        """Settings for `pondrel.Connection.create` (a new dict each call)."""
        return {"host": self.host, "port": self.port, "user": self.user,
                "password": self.password, "database": database}

    def connect(self, database="quintora", **kw):
        """A PyMySQL connection (autocommit on) for checking rows independently."""
        kw.setdefault("autocommit", True)
        kw.setdefault("connect_timeout", 10)
        where = ({"host": self.host, "port": self.port} if self.tcp_root
                 else {"unix_socket": self.socket})
        return pymysql.connect(user=self.user, password=self.password, database=database,
                               charset="utf8mb4", **where, **kw)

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

    def has_database(self, name):
        conn = self.connect(database=None)
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name=%s",
                            (name,))
                return cur.fetchone()[0] > 0
        finally:
            conn.close()


# -- the command line of scripts/mariadb.sh ----------------------------------------------------

APP_USER = "corvane"
SETTINGS_FILE = "settings.json"   # in DIR: the account the script made for the application


def _app_account(server):
    """The application's account ('corvane'@'127.0.0.1', all rights on the schema's two
    databases): made once with a random password kept in DIR/settings.json (mode 0600)."""
    path = os.path.join(server.root, SETTINGS_FILE)
    try:
        with open(path) as f:
            return json.load(f)
    except FileNotFoundError:
        pass
    account = {"user": APP_USER, "password": secrets.token_urlsafe(18)}
    conn = server.connect(database=None)
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE USER IF NOT EXISTS %s@'127.0.0.1' IDENTIFIED BY %s",
                        (account["user"], account["password"]))
            cur.execute("ALTER USER %s@'127.0.0.1' IDENTIFIED BY %s",
                        (account["user"], account["password"]))
            for schema in SCHEMAS:
                cur.execute(f"GRANT ALL PRIVILEGES ON `{schema}`.* TO %s@'127.0.0.1'",
                            (account["user"],))
    finally:
        conn.close()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(account, f)
    return account


def _root_by_socket_only(server):
    """Drops the password-less root accounts that reach the server over TCP; root stays
    reachable through the socket in the (owner-only) data folder."""
    conn = server.connect(database=None)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT host FROM mysql.user WHERE user = 'root' AND host <> 'localhost'")
            for (host,) in cur.fetchall():
                cur.execute("DROP USER 'root'@%s", (host,))
    finally:
        conn.close()


def _start(root, port):
    os.makedirs(root, mode=0o700, exist_ok=True)
    others = sorted(set(os.listdir(root)) - {"tmp", "error.log"})
    if others and not os.path.isdir(os.path.join(root, "data", "mysql")):
        raise SystemExit(f"{os.path.abspath(root)} holds other files ({', '.join(others)}): "
                         f"name an empty or new folder")
    if not others:
        os.chmod(root, 0o700)   # root reaches the server through the socket in it
    server = LocalMariaDB(root, port=port, tcp_root=False)
    if server.running():
        raise SystemExit(f"a MariaDB server already runs in {server.root} (pid {server.pid()}); "
                         f"stop it first: bash scripts/mariadb.sh stop {shlex.quote(root)}")
    server.start()
    try:
        if not server.has_database(SCHEMAS[0]):
            server.load_schema()
        _root_by_socket_only(server)
        account = _app_account(server)
        config = {"host": server.host, "port": server.port, "user": account["user"],
                  "password": account["password"], "database": SCHEMAS[0], "connect_timeout": 10}
        pymysql.connect(**config).close()   # the settings work over TCP
    except BaseException:
        server.stop()
        raise
    example = ["PYTHONPATH=build/python", "/usr/bin/python3", "examples/session_server.py",
               "--port", "8765", "--db-host", config["host"], "--db-port", str(config["port"]),
               "--db-user", config["user"], "--db-password", config["password"],
               "--db-name", config["database"]]
    print(f"MariaDB runs on {server.host}:{server.port} (pid {server.pid()}, data in {server.root}).")
    print("db_config:", json.dumps(config))
    print("Session example over it (from the repository folder):")
    print("  " + " ".join(example[:1] + [shlex.quote(a) for a in example[1:]]))
    print("Stop it:")
    print(f"  bash scripts/mariadb.sh stop {shlex.quote(root)}")


def _stop(root):
    server = LocalMariaDB(root) if os.path.isdir(root) else None
    pid = server and server.pid()
    if pid is None:
        print(f"no MariaDB server runs in {os.path.abspath(root)}")
        return
    server.stop()
    print(f"MariaDB (pid {pid}) stopped; its data stays in {server.root}.")


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="A local MariaDB for trying corvane, in a data folder of your choice.")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start the server (made and loaded with the schema "
                                         "the first time) and print its settings")
    start.add_argument("dir")
    start.add_argument("--port", type=int, help="TCP port on 127.0.0.1 (default: a free one)")
    stop = sub.add_parser("stop", help="stop the server of DIR (its data stays)")
    stop.add_argument("dir")
    args = parser.parse_args(argv)
    try:
        if args.command == "start":
            _start(args.dir, args.port)
        else:
            _stop(args.dir)
    except (RuntimeError, ValueError, OSError, pymysql.err.MySQLError) as e:
        raise SystemExit(f"mariadb.sh {args.command}: {e}")


if __name__ == "__main__":
    main()
