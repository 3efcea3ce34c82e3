"""The session example served by the bootstrap's run on 127.0.0.1, called by websockets clients:
over MySQL with mail through a local SMTP server (one storage per process; concurrent
registrations of one name, also through two server processes, and concurrent resets with one
code through two processes; its refusal to start without a usable database), in memory with the
login hook, and an application in the per-connection form for comparison."""
import asyncio
import concurrent.futures
import json
import os
import subprocess
import tempfile
import time

import bcrypt
import pytest
import websockets

from services.server import PYTHON, RpcCaller as Caller, ServerProcess, free_port, server_env

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(os.path.dirname(HERE), "examples", "session_server.py")
PER_CONNECTION_APP = os.path.join(HERE, "apps", "session_db_app.py")


class Server(ServerProcess):
    """The example in a subprocess (scratch working directory, no CORVANE_* variables unless
    given); its log goes to a file."""

    def __init__(self, tmp_path, args=(), env_extra=None):
        super().__init__(tmp_path, "session-server", [APP, "--port", "{port}"] + list(args),
                         env=server_env(clean=True, extra=env_extra), cwd=tmp_path, ready_limit=20.0)


def returned(reply):
    assert "error" not in reply, reply
    return reply["return"]


DENIED = "Access denied! Login required."


def db_args(tmp_path, config):
    """The example's options for `config`: a settings file of the test's (mode 0600)."""
    fd, path = tempfile.mkstemp(suffix=".json", prefix="db-", dir=tmp_path)
    with os.fdopen(fd, "w") as f:
        json.dump(config, f)
    return ["--db-settings", path]


@pytest.fixture
def mysql_server(tmp_path, db_config, smtp_server):
    env = {"CORVANE_EMAIL_USER": smtp_server.user, "CORVANE_EMAIL_PASSWORD": smtp_server.password,
           "CORVANE_EMAIL_SERVER": smtp_server.host, "CORVANE_EMAIL_PORT": str(smtp_server.port),
           "CORVANE_RESET_PASSWORD_EMAIL": "no-reply@site.test", "CORVANE_DOMAIN_NAME": "https://site.test"}
    server = Server(tmp_path, db_args(tmp_path, db_config), env)
    yield server
    assert server.stop() == 0, server.log()


def test_register_login_profile_reset_and_logout_over_mysql(mysql_server, smtp_server, mariadb_server):
    async def go():
        async with websockets.connect(mysql_server.url) as ws:
            call = Caller(ws)
            token = returned(await call("Mardonel.getNewSessionId"))
            registered = returned(await call(
                "Mardonel.registerLogin", sessionid=token, username="ann", password="first-pw", first="Ann",
                middle="", last="Lee", email="ann@site.test", street="1 Road", city="Town", country="CH"))
            before_login = await call("SessionServer.whoami")
            login = returned(await call("Mardonel.validateLogin", kind="msgpack", sessionid=token, username="ann",
                                        password="first-pw", remember=False, currentUrl="/login",
                                        afterLoginUrl="/home"))
            who = returned(await call("SessionServer.whoami"))
            profile = returned(await call("Mardonel.getUserProfile", sessionid=token))
            forgot = returned(await call("Mardonel.forgotPassword", sessionid=token, email="ann@site.test"))
            assert smtp_server.wait_for("QUIT")
            [mail] = smtp_server.messages
            body = mail.message.get_payload()
            code = body.split("/resetpassword?code=")[1].split("'")[0]
            reset = returned(await call("Mardonel.resetPassword", sessionid=token, reset_password_request_code=code,
                                        new_password="second-pw", repeat_password="second-pw"))
            old = returned(await call("Mardonel.validateLogin", sessionid=token, username="ann",
                                      password="first-pw", remember=False, currentUrl="/login",
                                      afterLoginUrl="/home"))
            new = returned(await call("Mardonel.validateLogin", sessionid=token, username="ann@site.test",
                                      password="second-pw", remember=True, currentUrl="/login",
                                      afterLoginUrl="/home"))
            out = returned(await call("Mardonel.logOut"))
            after_logout = await call("SessionServer.whoami")
            status = returned(await call("Mardonel.isLoggedIn", sessionid=token))
            return (token, registered, before_login, login, who, profile, forgot, mail, body, code, reset, old, new,
                    out, after_logout, status)

    (token, registered, before_login, login, who, profile, forgot, mail, body, code, reset, old, new, out,
     after_logout, status) = asyncio.run(go())
    assert len(token) == 64
    assert registered["isUserRegistered"] is True and registered["fullname"] == "Ann Lee"
    assert before_login["error"] == DENIED
    assert login == {"isValidUser": True, "isPasswordCorrect": True, "afterLoginUrl": "/home"}
    assert who == {"user": "ann"}
    assert profile["username"] == "ann" and profile["city"] == "Town" and profile["functions"] == []
    assert "password" not in profile
    assert forgot == {"isValidUser": True, "email": "ann@site.test"}
    assert mail.rcpt_tos == ["ann@site.test"] and mail.message["Subject"] == "Reset your Password!"
    assert body.startswith("Hello Ann Lee,<br/>") and "https://site.test/resetpassword?code=" in body
    assert reset == {"status": "success", "message": "password changed"}
    assert old == {"isValidUser": True, "isPasswordCorrect": False, "afterLoginUrl": "/login"}
    assert new == {"isValidUser": True, "isPasswordCorrect": True, "afterLoginUrl": "/home"}
    assert out is None and after_logout["error"] == DENIED
    assert status["isLoggedIn"] is False
    # what the database holds afterwards
    with mariadb_server.connect() as db, db.cursor() as cur:
        # closed when the client went away (bounded wait for the server's close handler); logged
        # out, still naming the user typed at login
        end = time.monotonic() + 5
        while True:
            cur.execute("SELECT user_name, is_loggedIn, is_closed FROM quintora.session_state WHERE cookie_id=%s",
                        (token,))
            row = cur.fetchall()
            if row == (("ann@site.test", 0, 1),) or time.monotonic() > end:
                break
            time.sleep(0.02)
        assert row == (("ann@site.test", 0, 1),)
        cur.execute("SELECT COUNT(*) FROM quintora.new_session_ids WHERE new_session_id=%s", (token,))
        assert cur.fetchall() == ((0,),)
        cur.execute("SELECT password, reset_password_request_code FROM quintora.user WHERE username='ann'")
        [(hashed, stored_code)] = cur.fetchall()
        assert hashed.startswith("$2b$12$") and stored_code is None
    # nothing secret in the server's log
    log = mysql_server.log()
    for secret in ("first-pw", "second-pw", code, smtp_server.password):
        assert secret not in log


def test_login_hook_and_gated_call_in_memory(tmp_path):
    server = Server(tmp_path)
    try:
        async def go():
            async with websockets.connect(server.url) as ws:
                call = Caller(ws)
                token = returned(await call("Mardonel.getNewSessionId"))
                got = [
                    returned(await call("SessionServer.ping")),
                    (await call("SessionServer.whoami"))["error"],
                    returned(await call("Mardonel.validateLogin", sessionid=token, username="demo", password="nope",
                                        remember=False, currentUrl="/login", afterLoginUrl="/home")),
                    returned(await call("Mardonel.registerLoginShort", sessionid=token, username="x",
                                        password="y", email="x@y")),
                    returned(await call("Mardonel.validateLogin", kind="msgpack", sessionid=token,
                                        username="demo", password="demo", remember=False, currentUrl="/login",
                                        afterLoginUrl="/home")),
                    returned(await call("SessionServer.whoami")),
                    returned(await call("Mardonel.logOut")),
                    (await call("SessionServer.whoami"))["error"],
                ]
                return got

        got = asyncio.run(go())
    finally:
        status = server.stop()
    assert status == 0, server.log()
    assert got == [
        "pong",
        DENIED,
        {"isValidUser": False, "isPasswordCorrect": False, "afterLoginUrl": "/login"},
        {"isUserRegistered": False, "email": "x@y", "username": "x",
         "error": "registerLoginShort requires MySQL storage."},
        {"isValidUser": True, "isPasswordCorrect": True, "afterLoginUrl": "/home"},
        {"user": "demo"},
        None,
        DENIED,
    ]
    assert "storage: in memory" in server.log()


# -- over MySQL: concurrent registrations, one storage per process, refusal to start ------------

RACERS = 16


async def register_at_once(urls, count, username):
    """`count` clients, spread over `urls`, each take a token and then all register `username`
    at the same moment, each with a password and an e-mail address of its own."""
    async with Clients(urls, count) as callers:
        tokens = [returned(await call("Mardonel.getNewSessionId")) for call in callers]
        replies = await asyncio.gather(*(
            call("Mardonel.registerLogin", sessionid=token, username=username, password="pw-%d" % i,
                 first="R", middle="", last=str(i), email="r%d@site.test" % i, street="1 Road", city="", country="")
            for i, (call, token) in enumerate(zip(callers, tokens))))
        return [returned(r) for r in replies]


class Clients:
    """`count` websockets connections, the i-th to urls[i % len(urls)], as RPC callers."""

    def __init__(self, urls, count):
        self.urls, self.count, self.sockets = urls, count, []

    async def __aenter__(self):
        for i in range(self.count):
            self.sockets.append(await websockets.connect(self.urls[i % len(self.urls)], open_timeout=20))
        return [Caller(ws) for ws in self.sockets]

    async def __aexit__(self, *exc):
        await asyncio.gather(*(ws.close() for ws in self.sockets))


@pytest.mark.parametrize("processes", [1, 2])
def test_concurrent_registrations_of_one_name_let_exactly_one_through(tmp_path, db_config, sql, processes):
    servers = [Server(tmp_path, db_args(tmp_path, db_config)) for _ in range(processes)]
    try:
        results = asyncio.run(register_at_once([s.url for s in servers], RACERS, "racer"))
        winners = [i for i, r in enumerate(results) if r["isUserRegistered"]]
        assert len(winners) == 1, results
        [winner] = winners
        for i, r in enumerate(results):
            if i != winner:
                assert r == {"isUserRegistered": False, "email": "r%d@site.test" % i, "username": "racer",
                             "error": "User already exists", "status": "Unable to register user racer"}
        rows = sql("SELECT u.email, a.street FROM quintora.user u LEFT JOIN quintora.address a "
                   "ON u.address_id = a.id WHERE u.username = 'racer'")
        assert rows == [{"email": "r%d@site.test" % winner, "street": "1 Road"}]
        # the losers left nothing behind: one user row, one address row
        assert sql("SELECT COUNT(*) AS n FROM quintora.user") == [{"n": 1}]
        assert sql("SELECT COUNT(*) AS n FROM quintora.address") == [{"n": 1}]

        async def login(url, password):
            async with websockets.connect(url) as ws:
                call = Caller(ws)
                token = returned(await call("Mardonel.getNewSessionId"))
                return returned(await call("Mardonel.validateLogin", sessionid=token, username="racer",
                                           password=password, remember=False, currentUrl="/l", afterLoginUrl="/h"))

        # the winner's password is the account's, through every server process
        for server in servers:
            assert asyncio.run(login(server.url, "pw-%d" % winner))["isPasswordCorrect"] is True
    finally:
        statuses = [s.stop() for s in servers]
    assert statuses == [0] * processes, [s.log() for s in servers]


RESETTERS = 8


def per_connection_server(tmp_path, config):
    return ServerProcess(tmp_path, "per-connection", [PER_CONNECTION_APP, "{port}", config["host"],
                                                      str(config["port"]), config["user"], config["password"],
                                                      config["database"]], env=server_env(clean=True))


def test_concurrent_resets_with_one_code_let_exactly_one_through(tmp_path, db_config, sql):
    from corvane.session.storage.mysql import MySQLSessionStorage

    storage = MySQLSessionStorage(db_config)
    storage.create_user("ann", bcrypt.hashpw(b"old-pw", bcrypt.gensalt(4)).decode(), "ann@site.test")
    storage.set_user_reset_code("ann@site.test", "one-code")
    servers = [per_connection_server(tmp_path, db_config) for _ in range(2)]
    try:
        async def reset_at_once():
            async with Clients([s.url for s in servers], RESETTERS) as callers:
                replies = await asyncio.gather(*(
                    call("Mardonel.resetPassword", sessionid="", reset_password_request_code="one-code",
                         new_password="pw-%d" % i, repeat_password="pw-%d" % i)
                    for i, call in enumerate(callers)))
                return [returned(r) for r in replies]

        results = asyncio.run(reset_at_once())
        winners = [i for i, r in enumerate(results) if r["status"] == "success"]
        assert len(winners) == 1, results
        [winner] = winners
        assert results[winner] == {"status": "success", "message": "password changed"}
        for i, r in enumerate(results):
            if i != winner:
                assert r == {"status": "fail", "message": "User not found or invalid reset code"}
        [row] = sql("SELECT password, reset_password_request_code FROM quintora.user")
        assert row["reset_password_request_code"] is None
        with concurrent.futures.ThreadPoolExecutor(RESETTERS) as pool:
            works = list(pool.map(lambda i: bcrypt.checkpw(b"pw-%d" % i, row["password"].encode()),
                                  range(RESETTERS)))
        assert works == [i == winner for i in range(RESETTERS)]
    finally:
        statuses = [s.stop() for s in servers]
    assert statuses == [0, 0], [s.log() for s in servers]


@pytest.fixture
def db_account(mariadb_server, db_config):
    """A database account of the test's own, so that its connections can be counted."""
    def make(name):
        with mariadb_server.connect(database=None) as db, db.cursor() as cur:
            cur.execute("CREATE USER IF NOT EXISTS %s@'127.0.0.1' IDENTIFIED BY 'pw'", (name,))
            cur.execute("GRANT ALL PRIVILEGES ON quintora.* TO %s@'127.0.0.1'", (name,))
        return dict(db_config, user=name, password="pw")

    def connections(name):
        with mariadb_server.connect(database=None) as db, db.cursor() as cur:
            cur.execute("SELECT COUNT(*) FROM information_schema.processlist WHERE user = %s", (name,))
            return cur.fetchone()[0]

    make.connections = connections
    return make


CLIENTS = 40
POOL_BOUND = 21   # the example's pool: its 20 worker threads and the event-loop thread


async def clients_touching_the_database(url, count, while_open):
    """`count` clients each take a token (a database write) and stay connected while
    `while_open()` runs."""
    async with Clients([url], count) as callers:
        tokens = await asyncio.gather(*(call("Mardonel.getNewSessionId") for call in callers))
        assert all(len(returned(t)) == 64 for t in tokens)
        return while_open()


def test_the_example_shares_one_database_pool_between_its_connections(tmp_path, db_account):
    config = db_account("e2e_shared")
    # the options without the password, which comes from the environment
    server = Server(tmp_path, ["--db-host", config["host"], "--db-port", str(config["port"]), "--db-user",
                               config["user"], "--db-name", config["database"]],
                    env_extra={"CORVANE_DB_PASSWORD": config["password"]})
    try:
        held = asyncio.run(clients_touching_the_database(
            server.url, CLIENTS, lambda: db_account.connections("e2e_shared")))
    finally:
        status = server.stop()
    assert status == 0, server.log()
    assert 1 <= held <= POOL_BOUND
    # the process's database connections close with it
    end = time.monotonic() + 5
    while db_account.connections("e2e_shared") and time.monotonic() < end:
        time.sleep(0.05)
    assert db_account.connections("e2e_shared") == 0


def test_per_connection_form_register_login_and_one_pool_per_connection(tmp_path, db_account):
    config = db_account("e2e_own")
    server = per_connection_server(tmp_path, config)
    try:
        async def go():
            async with websockets.connect(server.url) as ws:
                call = Caller(ws)
                token = returned(await call("Mardonel.getNewSessionId"))
                registered = returned(await call("Mardonel.registerLoginShort", sessionid=token, username="bea",
                                                 password="bea-pw", email="bea@site.test"))
                login = returned(await call("Mardonel.validateLogin", sessionid=token, username="bea",
                                            password="bea-pw", remember=False, currentUrl="/l",
                                            afterLoginUrl="/h"))
                who = returned(await call("PerConnectionApp.whoami"))
                return registered, login, who

        registered, login, who = asyncio.run(go())
        assert registered == {"isUserRegistered": True, "email": "bea@site.test", "username": "bea"}
        assert login["isPasswordCorrect"] is True and who == {"user": "bea"}
        # every connection keeps a pool, and so a database connection, of its own
        held = asyncio.run(clients_touching_the_database(
            server.url, CLIENTS, lambda: db_account.connections("e2e_own")))
        assert held >= CLIENTS
    finally:
        status = server.stop()
    assert status == 0, server.log()


def test_example_refuses_to_start_without_a_usable_database(tmp_path, mariadb_server, db_config):
    with mariadb_server.connect(database=None) as db, db.cursor() as cur:
        cur.execute("CREATE DATABASE IF NOT EXISTS corvane_no_tables")
    nobody = free_port()   # nothing listens there
    cases = [
        (dict(db_config, port=nobody), "Can't connect"),
        (dict(db_config, password="wrong"), "Access denied"),
        (dict(db_config, database="corvane_no_tables"), "doesn't exist"),
    ]
    for config, reason in cases:
        done = subprocess.run([PYTHON, APP, "--port", str(free_port())] + db_args(tmp_path, config),
                              env=server_env(clean=True), cwd=tmp_path, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        err = done.stderr.decode(errors="replace")
        assert done.returncode == 1, err
        assert ("session_server: cannot use the MySQL database %r at 127.0.0.1:%d as user %r: "
                % (config["database"], config["port"], config["user"])) in err, err
        assert reason in err and "bash scripts/mariadb.sh start DIR" in err, err
        assert "Traceback" not in err, err
