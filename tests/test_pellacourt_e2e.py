"""Applications of the session server without a database, served by the bootstrap's run on
127.0.0.1 in a subprocess and called by a websockets client: login as a user added in code,
profile, registration, reset mail through a local SMTP server, and the example application."""
import asyncio
import os

import pytest
import websockets

from services.server import RpcCaller, ServerProcess, free_port, server_env

HERE = os.path.dirname(os.path.abspath(__file__))
E2E_APP = os.path.join(HERE, "apps", "users_e2e_app.py")
EXAMPLE = os.path.join(os.path.dirname(HERE), "examples", "users_server.py")
DENIED = "Access denied! Login required."


class Server(ServerProcess):
    """A script in a subprocess (scratch working directory, no CORVANE_* variables unless given);
    its log goes to a file."""

    def __init__(self, tmp_path, argv, env_extra=None):
        super().__init__(tmp_path, "users-server", argv, env=server_env(clean=True, extra=env_extra),
                         cwd=tmp_path, ready_limit=20.0)


class Caller(RpcCaller):
    reply_limit = 30

    async def ret(self, name, **args):
        reply = await self(name, **args)
        assert "error" not in reply, reply
        return reply["return"]

    async def login(self, username, password, kind="json"):
        token = await self.ret("Mardonel.getNewSessionId")
        got = await self.ret("Mardonel.validateLogin", kind=kind, sessionid=token, username=username,
                             password=password, remember=False, currentUrl="/login", afterLoginUrl="/home")
        return token, got


OK = {"isValidUser": True, "isPasswordCorrect": True, "afterLoginUrl": "/home"}
WRONG = {"isValidUser": True, "isPasswordCorrect": False, "afterLoginUrl": "/login"}


@pytest.fixture
def users_server(tmp_path, smtp_server):
    env = {"CORVANE_EMAIL_USER": smtp_server.user, "CORVANE_EMAIL_PASSWORD": smtp_server.password,
           "CORVANE_EMAIL_SERVER": smtp_server.host, "CORVANE_EMAIL_PORT": str(smtp_server.port),
           "CORVANE_RESET_PASSWORD_EMAIL": "no-reply@site.test", "CORVANE_DOMAIN_NAME": "https://site.test",
           "CORVANE_USERS": " cy:cy-pw:cy@site.test , broken:entry-secret "}
    server = Server(tmp_path, [E2E_APP, "{port}"], env)
    yield server
    assert server.stop() == 0, server.log()


def test_code_user_profile_registration_and_reset_by_mail(users_server, smtp_server):
    async def go():
        async with websockets.connect(users_server.url) as ws:
            call = Caller(ws)
            seen = {}
            seen["gated"] = (await call("UsersApp.whoami"))["error"]
            token, seen["login"] = await call.login("ann", "ann-first-pw", kind="msgpack")
            seen["who"] = await call.ret("UsersApp.whoami")
            seen["status"] = await call.ret("Mardonel.isLoggedIn", sessionid=token)
            seen["profile"] = await call.ret("Pellacourt.getUserProfile", sessionid=token)
            seen["update"] = await call.ret(
                "Pellacourt.updateUserProfile", sessionid=token, first="Anna", middle="", last="Lee",
                email="anna@site.test", street="1 Road", city="Bern", country="CH", zip="3000", line2="",
                sm_img="", lg_img="")
            seen["updated"] = await call.ret("Pellacourt.getUserProfile", sessionid=token)
            seen["env_user"] = (await call.login("cy", "cy-pw"))[1]

            seen["register"] = await call.ret(
                "Pellacourt.registerLogin", sessionid=token, username="bob", password="bob-first-pw", first="Bob",
                middle="", last="Ray", email="Bob@Site.test", street="", city="", country="")
            seen["again"] = await call.ret("Pellacourt.registerLoginShort", sessionid=token, username="bob",
                                           password="x", email="other@site.test")
            seen["exists"] = await call.ret("Pellacourt.checkIfUsernameExists", username="BOB@site.test")
            bob_token, seen["bob_login"] = await call.login("bob", "bob-first-pw")
            seen["bob_who"] = await call.ret("UsersApp.whoami")

            seen["forgot"] = await call.ret("Pellacourt.forgotPassword", sessionid=bob_token, email="bob@SITE.test")
            assert smtp_server.wait_for("QUIT")
            [mail] = smtp_server.messages
            seen["mail"] = mail
            body = mail.message.get_payload().rstrip("\r\n")  # the line end SMTP adds
            seen["body"] = body
            code = body.split("/resetpassword?code=")[1].split("'")[0]
            seen["code"] = code
            seen["reset"] = await call.ret("Pellacourt.resetPassword", sessionid="", reset_password_request_code=code,
                                           new_password="bob-second-pw", repeat_password="bob-second-pw")
            seen["reuse"] = await call.ret("Pellacourt.resetPassword", sessionid="",
                                           reset_password_request_code=code, new_password="z",
                                           repeat_password="z")
            seen["old"] = (await call.login("bob", "bob-first-pw"))[1]
            seen["new"] = (await call.login("bob@site.test", "bob-second-pw"))[1]
            seen["out"] = await call.ret("Mardonel.logOut")
            seen["gated_again"] = (await call("UsersApp.whoami"))["error"]
            return seen

    seen = asyncio.run(go())
    assert seen["gated"] == DENIED and seen["login"] == OK and seen["who"] == {"user": "ann"}
    user = seen["status"]["user"]
    assert seen["status"]["isLoggedIn"] is True and user["username"] == "ann" and "password" not in user
    assert list(seen["profile"].items()) == [
        ("username", "ann"), ("email", "Ann@Site.test"), ("fullname", "Ann Lee"), ("first", "Ann"), ("middle", ""),
        ("last", "Lee"), ("team", "blue"), ("functions", [])]
    assert seen["update"] == {"status": "User profile updated successfully for Anna"}
    assert seen["updated"]["email"] == "anna@site.test" and seen["updated"]["city"] == "Bern"
    assert seen["updated"]["fullname"] == "Anna Lee" and "password" not in seen["updated"]
    assert seen["env_user"] == OK
    assert seen["register"] == {"isUserRegistered": True, "email": "Bob@Site.test", "fullname": "Bob Ray",
                                "username": "bob", "user_id": "bob"}
    assert seen["again"]["error"] == "User already exists"
    assert seen["exists"] == {"userAlreadyExists": True, "username": "BOB@site.test"}
    assert seen["bob_login"] == OK and seen["bob_who"] == {"user": "bob"}
    assert seen["forgot"] == {"isValidUser": True, "email": "bob@SITE.test"}
    mail = seen["mail"]
    assert mail.rcpt_tos == ["bob@SITE.test"] and mail.mail_from == "no-reply@site.test" and mail.tls
    assert mail.message["Subject"] == "Reset your Password!" and mail.message["To"] == "bob@SITE.test"
    assert seen["body"] == (
        "Hello Bob Ray,<br/> You have requested to reset your password! Please <A href='https://site.test/"
        "resetpassword?code=%s'>click here</A> to reset your password!" % seen["code"])
    assert seen["reset"] == {"status": "success", "message": "password changed"}
    assert seen["reuse"] == {"status": "fail", "message": "Invalid or expired reset code"}
    assert seen["old"] == WRONG and seen["new"] == OK
    assert seen["out"] is None and seen["gated_again"] == DENIED

    log = users_server.log()
    assert "User 'ann' added to Pellacourt" in log and "Loaded user 'cy' from CORVANE_USERS env var" in log
    assert "Skipping malformed CORVANE_USERS entry 2 of 2" in log and "broken" not in log
    assert "Exception: " in log and "User already exists" in log  # the refused registration, logged
    for secret in ("ann-first-pw", "cy-pw", "entry-secret", "bob-first-pw", "bob-second-pw", smtp_server.password):
        assert secret not in log


def test_users_live_on_their_own_connection(users_server):
    async def go():
        async with websockets.connect(users_server.url) as one, websockets.connect(users_server.url) as two:
            first, second = Caller(one), Caller(two)
            registered = await first.ret("Pellacourt.registerLoginShort", sessionid="", username="dan",
                                         password="dan-pw", email="dan@site.test")
            here = (await first.login("dan", "dan-pw"))[1]
            there = (await second.login("dan", "dan-pw"))[1]
            code_user = (await second.login("ann", "ann-first-pw"))[1]
            return registered, here, there, code_user

    registered, here, there, code_user = asyncio.run(go())
    assert registered["isUserRegistered"] is True and here == OK
    assert there == {"isValidUser": False, "isPasswordCorrect": False, "afterLoginUrl": "/login"}
    assert code_user == OK


def test_reset_mail_with_the_smtp_server_down(tmp_path):
    env = {"CORVANE_EMAIL_USER": "u", "CORVANE_EMAIL_PASSWORD": "p", "CORVANE_EMAIL_SERVER": "127.0.0.1",
           "CORVANE_EMAIL_PORT": str(free_port())}
    server = Server(tmp_path, [E2E_APP, "{port}"], env)
    try:
        async def go():
            async with websockets.connect(server.url) as ws:
                call = Caller(ws)
                forgot = await call.ret("Pellacourt.forgotPassword", sessionid="", email="ann")
                still = (await call.login("ann", "ann-first-pw"))[1]
                return forgot, still

        forgot, still = asyncio.run(go())
    finally:
        status = server.stop()
    assert status == 0, server.log()
    assert forgot == {"isValidUser": True, "email": "ann"} and still == OK
    assert "Error sending email using server:127.0.0.1 port:%s" % env["CORVANE_EMAIL_PORT"] in server.log()


def test_example_serves_users_from_the_environment(tmp_path):
    server = Server(tmp_path, [EXAMPLE, "--port", "{port}"],
                    {"CORVANE_USERS": "demo:demo-pw:demo@example.org,eve:eve-pw:eve@example.org"})
    try:
        async def go():
            async with websockets.connect(server.url) as ws:
                call = Caller(ws)
                return [
                    (await call("UsersServer.whoami"))["error"],
                    (await call.login("demo", "nope"))[1],
                    (await call.login("EVE@example.org", "eve-pw"))[1],
                    await call.ret("UsersServer.whoami"),
                    await call.ret("Pellacourt.forgotPassword", sessionid="", email="eve@example.org"),
                ]

        got = asyncio.run(go())
    finally:
        status = server.stop()
    assert status == 0, server.log()
    assert got[:4] == [DENIED, WRONG, OK, {"user": "EVE@example.org"}]
    assert got[4]["isValidUser"] is False and got[4]["error"].startswith("Email not configured.")
    assert "demo-pw" not in server.log()
