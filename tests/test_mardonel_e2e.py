"""The session example served by the bootstrap's run on 127.0.0.1, called by a websockets client:
over MySQL with mail through a local SMTP server, and in memory with the login hook."""
import asyncio
import os
import time

import pytest
import websockets

from services.server import RpcCaller as Caller, ServerProcess, server_env

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.join(os.path.dirname(HERE), "examples", "session_server.py")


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


@pytest.fixture
def mysql_server(tmp_path, db_config, smtp_server):
    env = {"CORVANE_EMAIL_USER": smtp_server.user, "CORVANE_EMAIL_PASSWORD": smtp_server.password,
           "CORVANE_EMAIL_SERVER": smtp_server.host, "CORVANE_EMAIL_PORT": str(smtp_server.port),
           "CORVANE_RESET_PASSWORD_EMAIL": "no-reply@site.test", "CORVANE_DOMAIN_NAME": "https://site.test"}
    args = ["--db-host", db_config["host"], "--db-port", str(db_config["port"]), "--db-user", db_config["user"],
            "--db-password", db_config["password"], "--db-name", db_config["database"]]
    server = Server(tmp_path, args, env)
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
