"""scripts/mariadb.sh: a local MariaDB for trying the system, in a data folder of the user's,
started and stopped in two commands. The settings it prints are the ones that work: the session
example started with the printed command line serves over that server."""
import asyncio
import json
import os
import shlex
import subprocess
import tempfile

import pymysql
import pytest
import websockets

from services.mariadb import REPO_ROOT
from services.server import RpcCaller, ServerProcess, free_port, server_env

SCRIPT = os.path.join(REPO_ROOT, "scripts", "mariadb.sh")
SESSION_TABLES = {"session_state", "session_variable_blob", "session_variable_text", "new_session_ids",
                  "user", "address"}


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
def data_dir():
    # under /tmp: the server's socket lives in the folder and its path is limited in length
    root = tempfile.mkdtemp(prefix="corvane-try-", dir="/tmp")
    path = os.path.join(root, "db")
    yield path
    subprocess.run(["bash", SCRIPT, "stop", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=60)
    subprocess.run(["rm", "-rf", root])


def printed_settings(out):
    config = json.loads(out.split("db_config: ", 1)[1].splitlines()[0])
    command = next(line.strip() for line in out.splitlines() if "examples/session_server.py" in line)
    return config, command


def test_start_prints_working_settings_and_stop_leaves_nothing_running(tmp_path, data_dir):
    code, out, err = script("start", data_dir)
    assert code == 0, err
    config, command = printed_settings(out)
    assert config["host"] == "127.0.0.1" and config["database"] == "quintora"
    assert set(config) == {"host", "port", "user", "password", "database", "connect_timeout"}
    assert f"bash scripts/mariadb.sh stop {data_dir}" in out
    # the printed account reaches the schema over TCP; nobody gets in as root without a password
    with pymysql.connect(**config) as db, db.cursor() as cur:
        cur.execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'quintora'")
        assert SESSION_TABLES <= {name for (name,) in cur.fetchall()}
        cur.execute("SHOW INDEX FROM quintora.`user` WHERE Key_name = 'username'")
        assert cur.fetchall()[0][1] == 0   # unique
    with pytest.raises(pymysql.err.OperationalError):
        pymysql.connect(host="127.0.0.1", port=config["port"], user="root", password="", connect_timeout=5)
    assert oct(os.stat(os.path.join(data_dir, "settings.json")).st_mode & 0o777) == "0o600"

    # the printed command line, with a free port of our own, serves over that server
    argv = shlex.split(command)
    assert argv[0] == "PYTHONPATH=build/python" and argv[1] == "/usr/bin/python3"
    args = argv[3:]
    args[args.index("--port") + 1] = "{port}"
    server = ServerProcess(tmp_path, "session", [os.path.join(REPO_ROOT, argv[2])] + args,
                           env=server_env(clean=True), cwd=tmp_path)
    try:
        async def go():
            async with websockets.connect(server.url) as ws:
                call = RpcCaller(ws)
                token = (await call("Mardonel.getNewSessionId"))["return"]
                return (await call("Mardonel.registerLoginShort", sessionid=token, username="try",
                                   password="try-pw", email="try@site.test"))["return"]

        assert asyncio.run(go())["isUserRegistered"] is True
    finally:
        assert server.stop() == 0, server.log()

    # a second start while it runs is refused; the running server stays
    code, out2, err = script("start", data_dir)
    assert code != 0 and "already runs" in err
    assert processes_naming(os.path.join(data_dir, "data"))

    code, out, err = script("stop", data_dir)
    assert code == 0 and "stopped" in out, err
    assert processes_naming(os.path.join(data_dir, "data")) == []
    with pytest.raises(pymysql.err.OperationalError):
        pymysql.connect(**dict(config, connect_timeout=2))
    code, out, err = script("stop", data_dir)
    assert code == 0 and "no MariaDB server runs" in out

    # started again (on a port given this time), the data and the account are still there
    port = free_port()
    code, out, err = script("start", data_dir, "--port", str(port))
    assert code == 0, err
    again, _ = printed_settings(out)
    assert again == dict(config, port=port)
    with pymysql.connect(**again) as db, db.cursor() as cur:
        cur.execute("SELECT username FROM quintora.user")
        assert cur.fetchall() == (("try",),)
    code, out, err = script("stop", data_dir)
    assert code == 0 and processes_naming(os.path.join(data_dir, "data")) == []


def test_start_refuses_a_folder_holding_other_files(data_dir):
    os.makedirs(data_dir)
    with open(os.path.join(data_dir, "notes.txt"), "w") as f:
        f.write("mine")
    code, out, err = script("start", data_dir)
    assert code != 0 and "notes.txt" in err and "empty or new folder" in err
    assert os.listdir(data_dir) == ["notes.txt"]   # left as it was
