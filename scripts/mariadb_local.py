"""A local MariaDB server in a data folder of its own, on 127.0.0.1.

Used by `scripts/mariadb.sh` (a server for trying corvane) and by the tests' MariaDB fixture
(tests/services/mariadb.py). `LocalMariaDB(root)` makes the data directory with
`mariadb-install-db` under `root` when it is not there yet, runs `mariadbd` with no option files
and no system service on 127.0.0.1 and a free (or given) port, and stops it again. It works when
run as root and as an ordinary user.

    /usr/bin/python3 scripts/mariadb_local.py start DIR [--port PORT]
    /usr/bin/python3 scripts/mariadb_local.py stop DIR

`start` makes DIR (owner-only) or takes one it made before, and refuses any other folder;
DIR/settings.json keeps the application's settings and password, and the port, which later
starts use again (or `--port`, which then stays).
"""
import argparse
import errno
import json
import os
import pwd
import secrets
import shlex
import shutil
import signal
import socket
import stat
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


def check_socket_path(path):
    if len(path.encode()) > SOCKET_PATH_MAX:
        raise ValueError(f"the folder {os.path.dirname(path)} is too deep for the server's socket "
                         f"({SOCKET_PATH_MAX} bytes at most): choose a shorter path")


def refuse_link(path):
    if os.path.islink(path):
        raise RuntimeError(f"{path} is a symbolic link, which this script never makes; "
                           f"nothing is written through it: remove it")


def open_private(path, flags):
    """`os.open` of a regular file of this user's (made with mode 0600), never through a
    symbolic link."""
    try:
        fd = os.open(path, flags | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
    except OSError as e:
        if e.errno == errno.ELOOP:
            refuse_link(path)
        raise
    st = os.fstat(fd)
    if not stat.S_ISREG(st.st_mode) or st.st_uid != os.geteuid():
        os.close(fd)
        raise RuntimeError(f"{path} is not a file of yours: remove it")
    return fd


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
        check_socket_path(self.socket)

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
        given); later starts (after `stop()`) keep the port.

        Nothing is written through a symbolic link: the server's paths in `root` must not be
        links, and the error log is made (or opened) here without following one."""
        for path in (self.datadir, self.tmpdir, self.pid_file, self.socket, self.error_log):
            refuse_link(path)
        if not self.installed():
            self.install()
        if self.running():
            return
        try:
            os.mkdir(self.tmpdir, 0o700)
        except FileExistsError:
            if not stat.S_ISDIR(os.lstat(self.tmpdir).st_mode):
                raise RuntimeError(f"{self.tmpdir} is not a folder: remove it") from None
        os.close(open_private(self.error_log, os.O_WRONLY | os.O_CREAT | os.O_APPEND))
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
# In DIR: the settings of the application's account (a `db_config`, password included; mode
# 0600), written by the first start. Its port is the one every later start uses.
SETTINGS_FILE = "settings.json"
# What `start` makes in DIR (the data folder is mariadb-install-db's); a folder holding anything
# else, or these without the settings file, was not made by it.
OWN_ENTRIES = {SETTINGS_FILE, SETTINGS_FILE + ".new", "data", "tmp", "mysqld.sock", "mysqld.pid",
               "error.log"}


class Refused(RuntimeError):
    pass


def _user_name(uid):
    try:
        return pwd.getpwuid(uid).pw_name
    except KeyError:
        return f"uid {uid}"


def _claim_folder(root):
    """Makes `root` (owner-only, failing if it exists) or checks that the existing one is this
    user's own and was made by `start`: owned by this user, writable by nobody else, holding
    only the settings file and what `start` makes beside it, none of them a link; a new or
    empty folder gets the (empty) settings file, which marks it as made here. The folder ends
    owner-only: root reaches the server through the socket in it without a password."""
    os.makedirs(os.path.dirname(root), exist_ok=True)
    try:
        os.mkdir(root, 0o700)
    except FileExistsError:
        pass
    try:
        fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError as e:
        if e.errno in (errno.ELOOP, errno.ENOTDIR):
            raise Refused(f"{root} is not a folder (a symbolic link or a file): name a new "
                          f"folder or one that start made") from None
        raise
    try:
        st = os.fstat(fd)
        me = os.geteuid()
        if st.st_uid != me:
            raise Refused(f"{root} belongs to {_user_name(st.st_uid)}, not to you "
                          f"({_user_name(me)}): name a folder of your own")
        if st.st_mode & 0o022:
            raise Refused(f"{root} can be written by others (mode {stat.S_IMODE(st.st_mode):04o}): "
                          f"name a folder only you can write to")
        entries = set(os.listdir(fd))
        strangers = sorted(entries - OWN_ENTRIES)
        if strangers or (entries and SETTINGS_FILE not in entries):
            raise Refused(f"{root} holds entries start did not make "
                          f"({', '.join(strangers or sorted(entries))}): name an empty or new folder")
        for name in sorted(entries):
            entry = os.lstat(name, dir_fd=fd)
            if stat.S_ISLNK(entry.st_mode):
                refuse_link(os.path.join(root, name))
            if entry.st_uid != me:
                raise Refused(f"{os.path.join(root, name)} belongs to {_user_name(entry.st_uid)}, "
                              f"not to you: remove it")
        if stat.S_IMODE(st.st_mode) != 0o700:
            os.fchmod(fd, 0o700)
    finally:
        os.close(fd)
    if not entries:
        _write_settings(root, {}, new=True)


def _read_settings(root):
    fd = open_private(os.path.join(root, SETTINGS_FILE), os.O_RDONLY)
    with os.fdopen(fd) as f:
        try:
            return json.load(f)
        except ValueError as e:
            raise Refused(f"{f.name} is damaged ({e}): remove the folder and start afresh")


def _write_settings(root, settings, new=False):
    """Writes the settings file (mode 0600): a new one where none may be yet, else through a
    fresh file put in its place, so that a failure midway leaves the old one."""
    path = os.path.join(root, SETTINGS_FILE)
    target = path if new else path + ".new"
    if not new and os.path.lexists(target):
        os.unlink(target)   # left by a failed write; a link is removed, not followed
    fd = open_private(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
    with os.fdopen(fd, "w") as f:
        json.dump(settings, f)
        f.flush()
        os.fsync(f.fileno())
    if not new:
        os.replace(target, path)


def _app_account(server, settings):
    """The application's account ('corvane'@'127.0.0.1', all rights on the schema's two
    databases): made by the first start with a random password, which the settings keep."""
    if settings.get("user") and settings.get("password"):
        return settings["user"], settings["password"]
    user, password = APP_USER, secrets.token_urlsafe(18)
    conn = server.connect(database=None)
    try:
        with conn.cursor() as cur:
            cur.execute("CREATE USER IF NOT EXISTS %s@'127.0.0.1' IDENTIFIED BY %s", (user, password))
            cur.execute("ALTER USER %s@'127.0.0.1' IDENTIFIED BY %s", (user, password))
            for schema in SCHEMAS:
                cur.execute(f"GRANT ALL PRIVILEGES ON `{schema}`.* TO %s@'127.0.0.1'", (user,))
    finally:
        conn.close()
    return user, password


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
    root = os.path.join(os.path.realpath(os.path.dirname(os.path.abspath(root))),
                        os.path.basename(os.path.abspath(root)))
    check_socket_path(os.path.join(root, "mysqld.sock"))
    _claim_folder(root)
    settings = _read_settings(root)
    recorded = settings.get("port")
    server = LocalMariaDB(root, port=port or recorded, tcp_root=False)
    if server.running():
        raise Refused(f"a MariaDB server already runs in {server.root} (pid {server.pid()}); "
                      f"stop it first: bash scripts/mariadb.sh stop {shlex.quote(root)}")
    try:
        server.start()
    except PortTaken:
        how = "given" if port else "recorded at the folder's first start"
        raise Refused(f"port {server.port} ({how}) is in use on 127.0.0.1, so the server cannot "
                      f"come back where its clients expect it: end what uses the port, or pass "
                      f"--port N (kept for the next starts)") from None
    try:
        if not server.has_database(SCHEMAS[0]):
            server.load_schema()
        _root_by_socket_only(server)
        user, password = _app_account(server, settings)
        config = {"host": server.host, "port": server.port, "user": user, "password": password,
                  "database": SCHEMAS[0], "connect_timeout": 10}
        pymysql.connect(**config).close()   # the settings work over TCP
        if config != settings:
            _write_settings(root, config)
    except BaseException:
        server.stop()
        raise
    path = os.path.join(root, SETTINGS_FILE)
    shown = {k: v for k, v in config.items() if k != "password"}
    example = ["PYTHONPATH=build/python", "/usr/bin/python3", "examples/session_server.py",
               "--port", "8765", "--db-settings", path]
    print(f"MariaDB runs on {server.host}:{server.port} (pid {server.pid()}, data in {server.root}).")
    print("db_config:", json.dumps(shown))
    print(f"These settings and the password are in {path} (readable by you only).")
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


def port_number(text):
    port = int(text)
    if not 0 < port < 65536:
        raise argparse.ArgumentTypeError(f"{text} is not a TCP port (1 to 65535)")
    return port


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="A local MariaDB for trying corvane, in a data folder of your choice.")
    sub = parser.add_subparsers(dest="command", required=True)
    start = sub.add_parser("start", help="start the server (made and loaded with the schema "
                                         "the first time) and print its settings")
    start.add_argument("dir")
    start.add_argument("--port", type=port_number, help="TCP port on 127.0.0.1 (default: the one of the "
                                                "first start, which takes a free one)")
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
