"""scripts/mariadb.sh: a local MariaDB for trying the system, in a data folder of the user's,
started and stopped in two commands. The settings it prints are the ones that work: the session
example started with the printed command line serves over that server, keeps serving across a
stop and start (the port stays), and no command line shows the password. `start` takes only a
folder it made or a new one of the user's own, and writes nothing through a link."""
import asyncio
import glob
import json
import os
import shlex
import socket
import stat
import subprocess
import tempfile

import pymysql
import pytest
import websockets

from services.mariadb import REPO_ROOT
from services.server import RpcCaller, ServerProcess, free_port, server_env

import mariadb_local  # noqa: E402  (scripts/, on the path through services.mariadb)

SCRIPT = os.path.join(REPO_ROOT, "scripts", "mariadb.sh")
SESSION_TABLES = {"session_state", "session_variable_blob", "session_variable_text", "new_session_ids",
                  "user", "address"}
AS_ROOT = os.geteuid() == 0
NOBODY = 65534


def script(*args, timeout=120):
    done = subprocess.run(["bash", SCRIPT, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, cwd=REPO_ROOT)
    return done.returncode, done.stdout.decode(), done.stderr.decode()


def processes_naming(path):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if path.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.fixture
def base():
    # under /tmp: the server's socket lives in the folder and its path is limited in length
    root = tempfile.mkdtemp(prefix="corvane-try-", dir="/tmp")
    yield root
    for pid_file in glob.glob(os.path.join(root, "**", "mysqld.pid"), recursive=True):
        subprocess.run(["bash", SCRIPT, "stop", os.path.dirname(pid_file)], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
    subprocess.run(["rm", "-rf", root])
    assert processes_naming(root) == []


def printed_settings(out, data_dir):
    """The settings start printed (without the password), those of the settings file, and the
    printed command line of the example."""
    shown = json.loads(out.split("db_config: ", 1)[1].splitlines()[0])
    command = next(line.strip() for line in out.splitlines() if "examples/session_server.py" in line)
    with open(os.path.join(data_dir, "settings.json")) as f:
        return shown, json.load(f), command


def session_example(tmp_path, command):
    """The printed command line, on a free port of its own, run from a scratch folder."""
    argv = shlex.split(command)
    assert argv[0] == "PYTHONPATH=build/python" and argv[1] == "/usr/bin/python3"
    args = argv[3:]
    args[args.index("--port") + 1] = "{port}"
    return ServerProcess(tmp_path, "session", [os.path.join(REPO_ROOT, argv[2])] + args,
                         env=server_env(clean=True), cwd=tmp_path)


async def register_and_log_in(url, name, register=True):
    async with websockets.connect(url) as ws:
        call = RpcCaller(ws)
        token = (await call("Mardonel.getNewSessionId"))["return"]
        if register:
            registered = (await call("Mardonel.registerLoginShort", sessionid=token, username=name,
                                     password=name + "-pw", email=name + "@site.test"))["return"]
            assert registered["isUserRegistered"] is True, registered
        login = await call("Mardonel.validateLogin", sessionid=token, username=name, password=name + "-pw",
                           remember=False, currentUrl="/l", afterLoginUrl="/h")
        assert login["return"]["isPasswordCorrect"] is True, login
        return (await call("SessionServer.whoami"))["return"]


def test_start_prints_working_settings_without_the_password(tmp_path, base):
    # an empty folder of the user's own is adopted (and made owner-only)
    data_dir = os.path.join(base, "db")
    os.mkdir(data_dir, 0o755)
    code, out, err = script("start", data_dir)
    assert code == 0, err
    shown, config, command = printed_settings(out, data_dir)
    assert set(config) == {"host", "port", "user", "password", "database", "connect_timeout"}
    assert shown == {k: v for k, v in config.items() if k != "password"}
    assert config["host"] == "127.0.0.1" and config["database"] == "quintora"
    assert config["password"] not in out + err
    assert f"bash scripts/mariadb.sh stop {data_dir}" in out
    assert stat.S_IMODE(os.stat(data_dir).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(os.path.join(data_dir, "settings.json")).st_mode) == 0o600
    # the settings' account reaches the schema over TCP; nobody gets in as root without a password
    with pymysql.connect(**config) as db, db.cursor() as cur:
        cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'quintora'")
        assert SESSION_TABLES <= {name for (name,) in cur.fetchall()}
        cur.execute("SHOW INDEX FROM quintora.`user` WHERE Key_name = 'username'")
        assert cur.fetchall()[0][1] == 0   # unique
    with pytest.raises(pymysql.err.OperationalError):
        pymysql.connect(host="127.0.0.1", port=config["port"], user="root", password="", connect_timeout=5)

    # the printed command line serves over that server; its process shows no password
    assert command.endswith(f"--db-settings {data_dir}/settings.json")
    server = session_example(tmp_path, command)
    try:
        with open(f"/proc/{server.proc.pid}/cmdline", "rb") as f:
            cmdline = f.read()
        assert b"--db-settings" in cmdline and config["password"].encode() not in cmdline
        assert asyncio.run(register_and_log_in(server.url, "try")) == {"user": "try"}
    finally:
        assert server.stop() == 0, server.log()

    # a second start while it runs is refused; the running server stays
    code, _, err = script("start", data_dir)
    assert code != 0 and "already runs" in err
    assert processes_naming(os.path.join(data_dir, "data"))

    code, out, err = script("stop", data_dir)
    assert code == 0 and "stopped" in out, err
    assert processes_naming(os.path.join(data_dir, "data")) == []
    with pytest.raises(pymysql.err.OperationalError):
        pymysql.connect(**dict(config, connect_timeout=2))
    code, out, err = script("stop", data_dir)
    assert code == 0 and "no MariaDB server runs" in out


def test_stop_and_start_keep_the_port_and_the_running_example_reconnects(tmp_path, base):
    # a new folder under a shared temporary directory
    shared = os.path.join(base, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    data_dir = os.path.join(shared, "db")
    code, out, err = script("start", data_dir)
    assert code == 0, err
    st = os.stat(data_dir)
    assert st.st_uid == os.geteuid() and stat.S_IMODE(st.st_mode) == 0o700
    _, config, command = printed_settings(out, data_dir)

    server = session_example(tmp_path, command)
    try:
        assert asyncio.run(register_and_log_in(server.url, "ann")) == {"user": "ann"}
        assert script("stop", data_dir)[0] == 0
        code, out, err = script("start", data_dir)
        assert code == 0, err
        _, again, again_command = printed_settings(out, data_dir)
        assert again == config and again_command == command
        # the same example process, its pool made before the stop, serves over the new server
        assert server.proc.poll() is None
        assert asyncio.run(register_and_log_in(server.url, "ann", register=False)) == {"user": "ann"}
        assert asyncio.run(register_and_log_in(server.url, "bob")) == {"user": "bob"}
    finally:
        assert server.stop() == 0, server.log()
    assert script("stop", data_dir)[0] == 0

    # the recorded port taken by someone else: a clear refusal, not another port
    with socket.socket() as taken:
        taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)   # past the old server's TIME_WAIT
        taken.bind(("127.0.0.1", config["port"]))
        taken.listen()
        code, out, err = script("start", data_dir)
    assert code == 1 and out == "", out
    assert f"port {config['port']} (recorded at the folder's first start) is in use" in err, err
    assert "--port N" in err and "Traceback" not in err
    assert processes_naming(os.path.join(data_dir, "data")) == []

    # --port moves it, and the next starts keep the new port
    port = free_port()
    code, out, err = script("start", data_dir, "--port", str(port))
    assert code == 0, err
    assert printed_settings(out, data_dir)[1] == dict(config, port=port)
    assert script("stop", data_dir)[0] == 0
    code, out, err = script("start", data_dir)
    assert code == 0, err
    _, moved, _ = printed_settings(out, data_dir)
    assert moved == dict(config, port=port)
    with pymysql.connect(**moved) as db, db.cursor() as cur:
        cur.execute("SELECT username FROM quintora.user ORDER BY username")
        assert cur.fetchall() == (("ann",), ("bob",))


def snapshot(path):
    """Every entry under `path` (not following links): type, mode, owner, link target, content."""
    seen = {}
    for where, dirs, files in os.walk(path):
        for name in [""] + dirs + files:
            full = os.path.join(where, name)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                what = os.readlink(full)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    what = f.read()
            else:
                what = None
            seen[full] = (st.st_mode, st.st_uid, what)
    return seen


def mode(folder, bits):
    os.chmod(folder, bits)


def owned_by_nobody(folder):
    os.chown(folder, NOBODY, -1)


def planted_by_nobody(folder):
    # another user's world-writable folder with a link to a file of root's
    os.chmod(folder, 0o777)
    os.symlink("../target", os.path.join(folder, "error.log"))
    os.chown(os.path.join(folder, "error.log"), NOBODY, -1, follow_symlinks=False)
    os.chown(folder, NOBODY, -1)


def plant(name, link=None, settings=True):
    def make(folder):
        if settings:
            with open(os.path.join(folder, "settings.json"), "w") as f:
                f.write("{}")
        if link:
            os.symlink(link, os.path.join(folder, name))
        else:
            with open(os.path.join(folder, name), "w") as f:
                f.write("mine")
    return make


def folder_is_a_link(folder):
    os.rename(folder, folder + "-real")
    os.symlink(folder + "-real", folder)


REFUSED_FOLDERS = [
    pytest.param(owned_by_nobody, "belongs to nobody, not to you", marks=pytest.mark.skipif(
        not AS_ROOT, reason="gives a folder away: needs root"), id="another-users"),
    pytest.param(planted_by_nobody, "belongs to nobody, not to you", marks=pytest.mark.skipif(
        not AS_ROOT, reason="gives a folder away: needs root"), id="another-users-with-a-link"),
    pytest.param(lambda f: mode(f, 0o777), "can be written by others (mode 0777)", id="world-writable"),
    pytest.param(lambda f: mode(f, 0o770), "can be written by others (mode 0770)", id="group-writable"),
    pytest.param(plant("error.log", link="../target"), "error.log is a symbolic link", id="link-as-log"),
    pytest.param(plant("mysqld.pid", link="../target"), "mysqld.pid is a symbolic link", id="link-as-pid"),
    pytest.param(plant("data", link=".."), "data is a symbolic link", id="link-as-data"),
    pytest.param(plant("notes.txt"), "holds entries start did not make (notes.txt)", id="other-files"),
    pytest.param(plant("data", settings=False), "holds entries start did not make (data)",
                 id="own-names-not-made-here"),
    pytest.param(folder_is_a_link, "is not a folder (a symbolic link or a file)", id="folder-is-a-link"),
]


@pytest.mark.parametrize("prepare, refusal", REFUSED_FOLDERS)
def test_start_refuses_a_folder_it_did_not_make_and_writes_nothing(base, capsys, prepare, refusal):
    os.chmod(base, 0o755)
    target = os.path.join(base, "target")
    with open(target, "w") as f:
        f.write("root's own\n")
    folder = os.path.join(base, "db")
    os.mkdir(folder, 0o700)
    prepare(folder)
    before = snapshot(base)
    # the script's command line, in this process (mariadb.sh adds only the package check)
    with pytest.raises(SystemExit) as refused:
        mariadb_local.main(["start", folder])
    message = str(refused.value.code)
    assert message.startswith("mariadb.sh start: ") and refusal in message, message
    assert capsys.readouterr().out == ""
    assert snapshot(base) == before
    assert processes_naming(base) == []


@pytest.mark.parametrize("name", ["error.log", "mysqld.pid", "tmp", "data"])
def test_the_server_class_writes_nothing_through_a_link(tmp_path, name):
    # the tests' fixture starts servers through this class too
    target = tmp_path / "target"
    target.mkdir()
    root = tempfile.mkdtemp(prefix="corvane-link-", dir="/tmp")
    try:
        os.symlink(target, os.path.join(root, name))
        with pytest.raises(RuntimeError, match=f"{name} is a symbolic link"):
            mariadb_local.LocalMariaDB(root).start()
        assert os.listdir(target) == [] and os.listdir(root) == [name]
    finally:
        subprocess.run(["rm", "-rf", root])
