"""The RPCs of a connection of the session server without a database, through call frames on a
connection object: login against the store's users, name check, registration, profiles, and
password reset by mail, with their result maps, refusals, log records and races."""
import asyncio
import json
import logging
import socket

import bcrypt
import pytest
import shortuuid

import corvane.session.Email as email_module
from corvane.session import Pellacourt as P

from apps.session_support import Client, run
from apps.users_support import FastBcrypt, GatedBcrypt, MailRecorder, users_app

TINDREL = "corvane.error_printing.Tindrel"
NO_MAIL = ("Email not configured. Call set_email_config() first or set CORVANE_EMAIL_USER / "
           "CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER.")
ENV = ["CORVANE_EMAIL_USER", "CORVANE_EMAIL_PASSWORD", "CORVANE_EMAIL_SERVER", "CORVANE_EMAIL_PORT",
       "CORVANE_RESET_PASSWORD_EMAIL", "CORVANE_DOMAIN_NAME", "CORVANE_USERS"]


@pytest.fixture(autouse=True)
def quiet_setup(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(P, "bcrypt", FastBcrypt())


@pytest.fixture
def mail(monkeypatch):
    monkeypatch.setattr(email_module, "Email", MailRecorder.reset())
    return MailRecorder


@pytest.fixture
def codes(monkeypatch):
    """shortuuid.uuid() answers CODE1, CODE2, ..."""
    made = []

    def uuid():
        made.append("CODE%d" % (len(made) + 1))
        return made[-1]

    monkeypatch.setattr(shortuuid, "uuid", uuid)
    return made


def with_ann(self):
    self.add_user("ann", "pw-ann", "Ann@Site.test", first="Ann", last="Lee")


def mail_ready(self):
    with_ann(self)
    self.user, self.password, self.server, self.port = "mailer", "secret", "smtp.site.test", 2525
    self.reset_password_email = "no-reply@site.test"
    self.domain_name = "https://site.test"


App = users_app("RpcApp", setup=with_ann)
MailApp = users_app("RpcMailApp", setup=mail_ready)


def tindrel_errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == TINDREL and r.levelname == "ERROR"]


async def login(c, username="ann", password="pw-ann"):
    token = await c.ret("Mardonel.getNewSessionId")
    got = await c.ret("Mardonel.validateLogin", sessionid=token, username=username, password=password,
                      remember=False, currentUrl="/login", afterLoginUrl="/home")
    return token, got


async def logged_in_as(c, recorded):
    """A logged-in session that names `recorded` (None: a session that names no user)."""
    if recorded is None:
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.isLoggedIn", sessionid=token)
        c.session.login(None)
    else:
        token, _ = await login(c)
        c.session.updateUsername(None, recorded)
    return token


async def together(c, calls, limit=20.0):
    """Send several call frames at once; the replies in the order of the calls."""
    ids = []
    for name, args in calls:
        c._ids += 1
        ids.append(c._ids)
        frame = json.dumps({"funcName": name, "args": args, "callId": c._ids}).encode()
        await c.conn.onMessage(frame, False)
    end = asyncio.get_running_loop().time() + limit
    while True:
        replies = {m.get("callId"): m for m in c.frames()}
        if all(i in replies for i in ids):
            return [replies[i] for i in ids]
        assert asyncio.get_running_loop().time() < end, "replies missing"
        await asyncio.sleep(0.002)


def reg(username="bob", password="pw-bob", first="Bob", middle="", last="Ray", email="bob@site.test",
        street="1 Road", city="Town", country="CH"):
    return dict(sessionid="s" * 64, username=username, password=password, first=first, middle=middle, last=last,
                email=email, street=street, city=city, country=country)


def profile(sessionid, first="Nina", **over):
    args = dict(sessionid=sessionid, first=first, middle="M", last="Ray", email="nina@site.test", street="2 Lane",
                city="Bern", country="CH", zip="3000", line2="Floor 2", sm_img="s.png", lg_img="l.png")
    args.update(over)
    return args


# ------------------------------------------------------------------------------------------------
# Login against the store (the store is attached to the connection's backend)
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("username, password, valid, correct", [
    ("ann", "pw-ann", True, True),
    ("ANN@site.TEST", "pw-ann", True, True),
    ("ann", "wrong", True, False),
    ("nobody", "pw-ann", False, False),
])
def test_login_finds_users_added_in_code(username, password, valid, correct):
    async def go():
        c = Client(App)
        token, got = await login(c, username, password)
        status = await c.ret("Mardonel.isLoggedIn", sessionid=token)
        return got, status

    got, status = run(go())
    assert (got["isValidUser"], got["isPasswordCorrect"]) == (valid, correct)
    assert status["isLoggedIn"] is correct
    if correct:
        # the login records the name as typed; the status shows the user without its hash
        assert status["user"]["username"] == username and status["user"]["fullname"] == "Ann Lee"
        assert "password" not in status["user"]
        assert not any(isinstance(v, str) and v.startswith("$2") for v in status["user"].values())


def test_without_user_management_the_login_checks_the_store_through_the_hook():
    CustomApp = users_app("CustomLoginApp", setup=with_ann, _has_user_management=lambda self: False)

    async def go():
        c = Client(CustomApp)
        token = await c.ret("Mardonel.getNewSessionId")
        wrong = await c.ret("Mardonel.validateLogin", sessionid=token, username="ann", password="pw-bob",
                            remember=False, currentUrl="/login", afterLoginUrl="/home")
        right = await c.ret("Mardonel.validateLogin", sessionid=token, username="ANN@site.test",
                            password="pw-ann", remember=False, currentUrl="/login", afterLoginUrl="/home")
        shown = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        return wrong, right, shown

    wrong, right, shown = run(go())
    assert (wrong["isPasswordCorrect"], right["isPasswordCorrect"]) == (False, True)
    assert shown["username"] == "ann" and "password" not in shown


def test_registered_user_logs_in_through_either_name():
    async def go():
        c = Client(App)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.isLoggedIn", sessionid=token)
        registered = await c.ret("Pellacourt.registerLogin", **dict(reg(), sessionid=token))
        before = await c.ret("Mardonel.isLoggedIn", sessionid=token)
        named = c.session.getCurrentUser()
        after = await c.ret("Mardonel.validateLogin", sessionid=token, username="bob", password="pw-bob",
                            remember=True, currentUrl="/login", afterLoginUrl="/home")
        # Mardonel's own registration writes to the same store
        other = await c.ret("Mardonel.registerLoginShort", sessionid=token, username="cy", password="pw-cy",
                            email="cy@site.test")
        seen = await c.ret("Pellacourt.checkIfUsernameExists", username="cy")
        return registered, before, named, after, other, seen

    registered, before, named, after, other, seen = run(go())
    assert registered["isUserRegistered"] is True
    # the registration names the session's user but does not log it in
    assert before["isLoggedIn"] is False and named == "bob"
    assert (after["isValidUser"], after["isPasswordCorrect"]) == (True, True)
    assert other["isUserRegistered"] is True and seen["userAlreadyExists"] is True


# ------------------------------------------------------------------------------------------------
# Name check and registration
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name, taken", [
    ("ann", True), ("ANN@SITE.test", True), ("Ann", False), ("ann@site.test ", False), ("nobody", False)])
def test_check_if_username_exists(name, taken):
    async def go():
        return await Client(App).ret("Pellacourt.checkIfUsernameExists", username=name)

    assert list(run(go()).items()) == [("userAlreadyExists", taken), ("username", name)]


@pytest.mark.parametrize("names, answered, stored", [
    (("Bob", "", "Ray"), "Bob Ray", "Bob Ray"),
    (("", "", ""), "", "bob"),
    (("Bob", " ", "Ray"), "Bob   Ray", "Bob   Ray"),
    (("Bob", "Al", "Ray"), "Bob Al Ray", "Bob Al Ray"),
])
def test_register_login_success(names, answered, stored):
    first, middle, last = names

    async def go():
        c = Client(App)
        got = await c.ret("Pellacourt.registerLogin", **reg(first=first, middle=middle, last=last))
        return c, got

    c, got = run(go())
    assert list(got.items()) == [("isUserRegistered", True), ("email", "bob@site.test"), ("fullname", answered),
                                 ("username", "bob"), ("user_id", "bob")]
    rec = c.conn._user_store.get_by_username_or_email("BOB@site.test")
    assert list(rec) == ["username", "password", "email", "fullname", "first", "middle", "last"]
    assert (rec["fullname"], rec["first"], rec["middle"], rec["last"]) == (stored, first, middle, last)
    assert bcrypt.checkpw(b"pw-bob", rec["password"].encode())


def test_register_login_short_success():
    async def go():
        c = Client(App)
        return c, await c.ret("Pellacourt.registerLoginShort", sessionid="", username="bob", password="pw",
                              email="Bob@X")

    c, got = run(go())
    assert list(got.items()) == [("isUserRegistered", True), ("email", "Bob@X"), ("username", "bob")]
    rec = c.conn._user_store.get_by_username_or_email("bob@x")
    assert (rec["fullname"], rec["first"], rec["middle"], rec["last"]) == ("bob", "", "", "")


@pytest.mark.parametrize("rpc", ["Pellacourt.registerLogin", "Pellacourt.registerLoginShort"])
@pytest.mark.parametrize("username, email, error", [
    ("ann", "new@site.test", "User already exists"),
    ("bob", "ANN@site.test", "Email already registered"),
    ("ann", "ann@site.test", "User already exists"),
])
def test_registration_refusals(caplog, rpc, username, email, error):
    args = reg(username=username, email=email)
    if rpc.endswith("Short"):
        args = {k: args[k] for k in ("sessionid", "username", "password", "email")}

    async def go():
        c = Client(App)
        before = dict(c.conn._user_store._users), dict(c.conn._user_store._email_index)
        got = await c.ret(rpc, **args)
        return c, before, got

    c, before, got = run(go())
    assert list(got.items()) == [("isUserRegistered", False), ("email", email), ("username", username),
                                 ("error", error), ("status", "Unable to register user " + username)]
    assert (dict(c.conn._user_store._users), dict(c.conn._user_store._email_index)) == before
    [logged] = tindrel_errors(caplog)
    assert logged.startswith("Exception: (<class 'LookupError'>") and "LookupError: " + error in logged
    assert "Pellacourt." + rpc.split(".")[1] in logged


def test_registration_failure_after_the_insert_keeps_the_user(caplog, monkeypatch):
    async def go():
        c = Client(App)

        def broken(conn, username):
            raise RuntimeError("session store down")

        monkeypatch.setattr(c.session, "updateUsername", broken)
        return c, await c.ret("Pellacourt.registerLoginShort", sessionid="", username="bob", password="pw",
                              email="b@x")

    c, got = run(go())
    assert (got["isUserRegistered"], got["error"]) == (False, "session store down")
    assert c.conn._user_store.username_exists("bob")
    assert len(tindrel_errors(caplog)) == 1


def test_registration_with_a_password_bcrypt_cannot_take():
    async def go():
        return await Client(App).ret("Pellacourt.registerLoginShort", sessionid="", username="bob",
                                     password="lone\udcff", email="b@x")

    got = run(go())
    assert got["isUserRegistered"] is False and got["error"] == "Password is not valid UTF-8 text"


def test_concurrent_registrations_of_one_name_give_one_success(monkeypatch):
    async def go():
        c = Client(App)
        monkeypatch.setattr(P, "bcrypt", GatedBcrypt(2))
        replies = await together(c, [
            ("Pellacourt.registerLoginShort", dict(sessionid="", username="bob", password="first", email="b1@x")),
            ("Pellacourt.registerLogin", reg(password="second", email="b2@x"))])
        return c, [r["return"] for r in replies]

    c, answers = run(go())
    assert sorted(a["isUserRegistered"] for a in answers) == [False, True]
    [lost] = [a for a in answers if not a["isUserRegistered"]]
    assert lost["error"] == "User already exists"
    rec = c.conn._user_store.get_by_username_or_email("bob")
    won = "first" if answers[0]["isUserRegistered"] else "second"
    assert bcrypt.checkpw(won.encode(), rec["password"].encode())
    assert rec["email"] == ("b1@x" if won == "first" else "b2@x")


def test_concurrent_registrations_with_one_address_give_one_success(monkeypatch):
    async def go():
        c = Client(App)
        monkeypatch.setattr(P, "bcrypt", GatedBcrypt(2))
        replies = await together(c, [
            ("Pellacourt.registerLoginShort", dict(sessionid="", username=name, password="pw", email="Same@x"))
            for name in ("bob", "cy")])
        return c, [r["return"] for r in replies]

    c, answers = run(go())
    assert sorted(a.get("error", "") for a in answers) == ["", "Email already registered"]
    assert c.conn._user_store.username_exists("bob") != c.conn._user_store.username_exists("cy")


# ------------------------------------------------------------------------------------------------
# Declared types
# ------------------------------------------------------------------------------------------------

RPC_ARGS = {
    "checkIfUsernameExists": dict(username="ann"),
    "registerLogin": reg(),
    "registerLoginShort": dict(sessionid="", username="bob", password="pw", email="b@x"),
    "getUserProfile": dict(sessionid="s"),
    "updateUserProfile": profile("s"),
    "resetPassword": dict(sessionid="", reset_password_request_code="c", new_password="a", repeat_password="a"),
    "forgotPassword": dict(sessionid="", email="ann@site.test"),
}
TYPE_CASES = [(rpc, param, bad) for rpc, args in RPC_ARGS.items() for param in args for bad in (None, 5)]


@pytest.mark.parametrize("rpc, param, bad", TYPE_CASES,
                         ids=["%s-%s-%s" % (r, p, type(b).__name__) for r, p, b in TYPE_CASES])
def test_arguments_that_are_not_text_fail_the_call(caplog, rpc, param, bad):
    async def go():
        c = Client(MailApp)
        before = dict(c.conn._user_store._users), dict(c.conn._user_store._reset_codes)
        msg = await c.call("Pellacourt." + rpc, **dict(RPC_ARGS[rpc], **{param: bad}))
        return c, before, msg

    c, before, msg = run(go())
    assert "return" not in msg
    assert msg["error"] == "Argument '%s' has incorrect type (expected str, got %s)" % (param, type(bad).__name__)
    assert (dict(c.conn._user_store._users), dict(c.conn._user_store._reset_codes)) == before
    assert tindrel_errors(caplog) == []


def test_missing_argument_fails_the_call():
    async def go():
        return await Client(App).call("Pellacourt.forgotPassword", email="ann@site.test")

    assert "sessionid" in run(go())["error"]


# ------------------------------------------------------------------------------------------------
# Profile
# ------------------------------------------------------------------------------------------------

def test_profile_of_the_logged_in_user_without_its_hash():
    def setup(self):
        self.add_user("ann", "pw-ann", "Ann@Site.test", first="Ann", last="Lee", role="admin", functions="kept")

    async def go():
        c = Client(users_app("ProfileApp", setup=setup))
        token, _ = await login(c)
        first = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        second = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        return c, first, second

    c, first, second = run(go())
    assert list(first.items()) == [("username", "ann"), ("email", "Ann@Site.test"), ("fullname", "Ann Lee"),
                                   ("first", "Ann"), ("middle", ""), ("last", "Lee"), ("role", "admin"),
                                   ("functions", [])]
    assert second == first
    assert c.conn._user_store.get_by_username_or_email("ann")["password"].startswith("$2")


@pytest.mark.parametrize("recorded, expected", [
    ("ghost", {"username": "ghost", "functions": []}),
    ("", {"username": "", "functions": []}),
    (None, {"username": None, "functions": []}),
    ("ann@SITE.test", "ann"),
])
def test_profile_for_the_name_recorded_in_the_session(recorded, expected):
    async def go():
        c = Client(App)
        token = await logged_in_as(c, recorded)
        return await c.ret("Pellacourt.getUserProfile", sessionid=token)

    got = run(go())
    if isinstance(expected, str):
        assert got["username"] == expected and "password" not in got
    else:
        assert got == expected


def test_profile_and_update_refuse_a_session_that_is_not_logged_in(caplog):
    async def go():
        c = Client(App)
        read = await c.ret("Pellacourt.getUserProfile", sessionid="t" * 64)
        update = await c.ret("Pellacourt.updateUserProfile", **profile("u" * 64))
        return read, update

    read, update = run(go())
    assert list(read.items()) == [("sessionid", "t" * 64), ("error", "User not logged in"),
                                  ("status", "Can't get profile")]
    assert list(update.items()) == [("sessionid", "u" * 64), ("error", "User not logged in"),
                                    ("status", "User profile not updated for Nina")]
    assert len(tindrel_errors(caplog)) == 2
    assert all("ValueError: User not logged in" in m for m in tindrel_errors(caplog))


def test_a_session_named_by_a_registration_is_not_logged_in():
    async def go():
        c = Client(App)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.startSessionIfNotStarted", sessionid=token)
        await c.ret("Pellacourt.registerLoginShort", sessionid=token, username="bob", password="pw", email="b@x")
        named = c.session.getCurrentUser()
        read = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        update = await c.ret("Pellacourt.updateUserProfile", **profile(token))
        return c, named, read, update

    c, named, read, update = run(go())
    # the session names the new user, yet neither profile RPC serves it
    assert named == "bob"
    assert (read["error"], update["error"]) == ("User not logged in", "User not logged in")
    assert c.conn._user_store.get_by_username_or_email("bob")["first"] == ""


def test_the_profile_read_starts_the_session_and_the_update_does_not():
    token = "u" * 64

    async def go():
        c = Client(App)
        await c.ret("Pellacourt.updateUserProfile", **profile(token))
        after_update = c.backend.get_session(token)
        await c.ret("Pellacourt.getUserProfile", sessionid=token)
        return after_update, c.backend.get_session(token)

    after_update, after_read = run(go())
    assert after_update is None
    assert after_read is not None and after_read["is_loggedIn"] == 0


def test_update_profile_writes_every_field_and_the_profile_shows_them():
    async def go():
        c = Client(App)
        token, _ = await login(c)
        done = await c.ret("Pellacourt.updateUserProfile", **profile(token))
        shown = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        cleared = await c.ret("Pellacourt.updateUserProfile", **{k: (token if k == "sessionid" else "")
                                                                 for k in profile(token)})
        return c, done, shown, cleared

    c, done, shown, cleared = run(go())
    assert done == {"status": "User profile updated successfully for Nina"}
    assert list(shown.items()) == [
        ("username", "ann"), ("email", "nina@site.test"), ("fullname", "Nina M Ray"), ("first", "Nina"),
        ("middle", "M"), ("last", "Ray"), ("street", "2 Lane"), ("city", "Bern"), ("country", "CH"), ("zip", "3000"),
        ("line2", "Floor 2"), ("sm_img", "s.png"), ("lg_img", "l.png"), ("functions", [])]
    assert cleared == {"status": "User profile updated successfully for "}
    rec = c.conn._user_store.get_by_username_or_email("ann")
    assert all(rec[k] == "" for k in ("first", "middle", "last", "fullname", "email", "street", "zip", "lg_img"))
    # the old address no longer leads to ann
    assert not c.conn._user_store.email_exists("ann@site.test")


def test_update_profile_may_take_over_another_users_address():
    def setup(self):
        with_ann(self)
        self.add_user("bob", "pw-bob", "bob@site.test")

    async def go():
        c = Client(users_app("TakeoverApp", setup=setup))
        token, _ = await login(c)
        done = await c.ret("Pellacourt.updateUserProfile", **profile(token, email="BOB@site.test"))
        return c, done

    c, done = run(go())
    assert done["status"].startswith("User profile updated successfully")
    assert c.conn._user_store.get_by_username_or_email("bob@site.test")["username"] == "ann"


def test_update_profile_after_a_login_by_address_updates_that_user():
    async def go():
        c = Client(App)
        token, _ = await login(c, "ANN@site.test")
        done = await c.ret("Pellacourt.updateUserProfile", **profile(token, email="Ann@Site.test"))
        shown = await c.ret("Pellacourt.getUserProfile", sessionid=token)
        return c, done, shown

    c, done, shown = run(go())
    assert done == {"status": "User profile updated successfully for Nina"}
    assert c.conn._user_store.get_by_username_or_email("ann")["fullname"] == "Nina M Ray"
    assert sorted(c.conn._user_store._users) == ["ann"]
    assert shown["username"] == "ann" and shown["city"] == "Bern"


@pytest.mark.parametrize("recorded, error", [
    ("ghost", "User 'ghost' not found"),
    (None, "Argument 'username' has incorrect type (expected str, got NoneType)"),
])
def test_update_profile_for_a_name_the_store_does_not_know(caplog, recorded, error):
    async def go():
        c = Client(App)
        token = await logged_in_as(c, recorded)
        return c, await c.ret("Pellacourt.updateUserProfile", **profile(token))

    c, got = run(go())
    assert got == {"sessionid": got["sessionid"], "error": error, "status": "User profile not updated for Nina"}
    assert c.conn._user_store.get_by_username_or_email("ann")["first"] == "Ann"
    assert len(tindrel_errors(caplog)) == 1


# ------------------------------------------------------------------------------------------------
# Forgotten password
# ------------------------------------------------------------------------------------------------

def body_for(name, code, base="https://site.test"):
    return ("Hello %s,<br/> You have requested to reset your password! Please <A href='%s/resetpassword?code=%s'>"
            "click here</A> to reset your password!" % (name, base, code))


def test_reset_mail_for_an_address_in_other_letter_case(mail, codes):
    async def go():
        c = Client(MailApp)
        return c, await c.ret("Pellacourt.forgotPassword", sessionid="", email="ANN@site.TEST")

    c, got = run(go())
    assert list(got.items()) == [("isValidUser", True), ("email", "ANN@site.TEST")]
    assert mail.made == [("mailer", "secret", "smtp.site.test", 2525)]
    assert mail.sent == [{"settings": mail.made[0], "subject": "Reset your Password!", "from": "no-reply@site.test",
                          "to": ["ANN@site.TEST"], "body": body_for("Ann Lee", "CODE1")}]
    assert c.conn._user_store.get_by_reset_code("CODE1")["username"] == "ann"


def test_reset_mail_by_user_name_goes_to_that_users_address(mail, codes):
    def setup(self):
        mail_ready(self)
        self.add_user("bob", "pw", "ann")  # bob's address is the text "ann"
        self.add_user("cy", "pw", "")

    async def go():
        c = Client(users_app("ByNameApp", setup=setup))
        answers = [await c.ret("Pellacourt.forgotPassword", sessionid="", email=name) for name in ("ann", "cy")]
        return c, answers

    c, answers = run(go())
    assert answers == [{"isValidUser": True, "email": "ann"}, {"isValidUser": True, "email": "cy"}]
    store = c.conn._user_store
    # the code belongs to the user the name found, not to the user whose address the name is
    assert store.get_by_reset_code("CODE1")["username"] == "ann"
    assert store.get_by_reset_code("CODE2")["username"] == "cy"
    # the mail goes to the user's own address; without one, to the argument
    assert [m["to"] for m in mail.sent] == [["Ann@Site.test"], ["cy"]]
    assert [m["body"] for m in mail.sent] == [body_for("Ann Lee", "CODE1"), body_for("cy", "CODE2")]


@pytest.mark.parametrize("setting, value, answer", [
    ("user", None, "no-mail"),
    ("server", None, "no-mail"),
    ("user", "", "sent"),
    ("server", "", "sent"),
    ("password", None, "sent"),
    ("port", None, "sent"),
])
def test_reset_mail_needs_a_mail_user_and_server(mail, codes, setting, value, answer):
    async def go():
        c = Client(MailApp)
        setattr(c.conn, setting, value)
        return c, await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")

    c, got = run(go())
    if answer == "no-mail":
        assert list(got.items()) == [("isValidUser", False), ("email", "ann@site.test"), ("error", NO_MAIL)]
        assert (mail.sent, codes, c.conn._user_store._reset_codes) == ([], [], {})
    else:
        assert got == {"isValidUser": True, "email": "ann@site.test"} and len(mail.sent) == 1


def test_unknown_address_gets_the_no_user_answer_whatever_the_settings(mail, codes):
    async def go():
        c = Client(App)
        return c, await c.ret("Pellacourt.forgotPassword", sessionid="", email="nobody@site.test")

    c, got = run(go())
    assert list(got.items()) == [("isValidUser", False), ("email", "nobody@site.test")]
    assert (mail.made, codes, c.conn._user_store._reset_codes) == ([], [], {})


def test_missing_mail_credentials_fail_the_call_after_the_code_is_stored(codes):
    async def go():
        c = Client(MailApp)
        c.conn.password = None
        return c, await c.call("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")

    c, msg = run(go())
    assert "return" not in msg and msg["error"].startswith("Email requires SMTP credentials")
    assert c.conn._user_store.get_by_reset_code("CODE1")["username"] == "ann"


def test_reset_mail_with_the_smtp_server_down(caplog, codes):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        closed_port = s.getsockname()[1]

    async def go():
        c = Client(MailApp)
        c.conn.server, c.conn.port = "127.0.0.1", closed_port
        return c, await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")

    c, got = run(go())
    assert got == {"isValidUser": True, "email": "ann@site.test"}
    assert any(r.name == "corvane.session.Email" and r.getMessage() == "Error sending email using server:127.0.0.1 "
               "port:%d" % closed_port for r in caplog.records)
    assert c.conn._user_store.get_by_reset_code("CODE1")["username"] == "ann"


# ------------------------------------------------------------------------------------------------
# Reset
# ------------------------------------------------------------------------------------------------

def reset_args(code, new="new-pw", repeat=None):
    return dict(sessionid="", reset_password_request_code=code, new_password=new,
                repeat_password=new if repeat is None else repeat)


def test_reset_with_the_mailed_code_once(mail, codes, caplog):
    async def go():
        c = Client(MailApp)
        await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")
        code = mail.sent[0]["body"].split("code=")[1].split("'")[0]
        first = await c.ret("Pellacourt.resetPassword", **reset_args(code))
        again = await c.ret("Pellacourt.resetPassword", **reset_args(code, "third-pw"))
        _, old = await login(c, "ann", "pw-ann")
        _, new = await login(c, "ann", "new-pw")
        return c, first, again, old, new

    c, first, again, old, new = run(go())
    assert list(first.items()) == [("status", "success"), ("message", "password changed")]
    assert list(again.items()) == [("status", "fail"), ("message", "Invalid or expired reset code")]
    assert (old["isPasswordCorrect"], new["isPasswordCorrect"]) == (False, True)
    assert c.conn._authenticate_user("ann", "new-pw") and not c.conn._authenticate_user("ann", "pw-ann")
    assert tindrel_errors(caplog) == []


@pytest.mark.parametrize("args, message", [
    (reset_args("nope", "a", "b"), "Repeated passwords do not match"),
    (reset_args("CODE1", "a", "b"), "Repeated passwords do not match"),
    (reset_args("nope"), "Invalid or expired reset code"),
    (reset_args("code1"), "Invalid or expired reset code"),
    (reset_args("CODE1", "lone\udcff"), "Password is not valid UTF-8 text"),
])
def test_reset_refusals(mail, codes, args, message):
    async def go():
        c = Client(MailApp)
        await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")
        return c, await c.ret("Pellacourt.resetPassword", **args)

    c, got = run(go())
    assert got["status"] == "fail" and message in got["message"]
    # the code is still live and the password unchanged
    assert c.conn._user_store.get_by_reset_code("CODE1") is not None
    assert c.conn._authenticate_user("ann", "pw-ann")


def test_a_newer_code_replaces_the_older_and_an_empty_password_is_accepted(mail, codes):
    async def go():
        c = Client(MailApp)
        for _ in range(2):
            await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")
        old = await c.ret("Pellacourt.resetPassword", **reset_args("CODE1"))
        new = await c.ret("Pellacourt.resetPassword", **reset_args("CODE2", ""))
        return c, old, new

    c, old, new = run(go())
    assert old["message"] == "Invalid or expired reset code" and new["status"] == "success"
    assert c.conn._authenticate_user("ann", "")


def test_concurrent_resets_with_one_code_give_one_success(mail, codes, monkeypatch):
    async def go():
        c = Client(MailApp)
        await c.ret("Pellacourt.forgotPassword", sessionid="", email="ann@site.test")
        monkeypatch.setattr(P, "bcrypt", GatedBcrypt(2))
        replies = await together(c, [("Pellacourt.resetPassword", reset_args("CODE1", pw))
                                     for pw in ("pw-one", "pw-two")])
        return c, [r["return"] for r in replies]

    c, answers = run(go())
    assert sorted(a["message"] for a in answers) == ["Invalid or expired reset code", "password changed"]
    won = "pw-one" if answers[0]["status"] == "success" else "pw-two"
    lost = "pw-two" if won == "pw-one" else "pw-one"
    assert c.conn._authenticate_user("ann", won) and not c.conn._authenticate_user("ann", lost)


def test_a_failure_other_than_a_refusal_reaches_the_client():
    class Broken(P._UserStore):
        def get_by_reset_code(self, code):
            raise RuntimeError("store down")

    async def go():
        c = Client(App)
        c.conn._user_store = Broken()
        return await c.call("Pellacourt.resetPassword", **reset_args("x"))

    msg = run(go())
    assert "return" not in msg and msg["error"] == "store down"


def test_unicode_names_and_addresses():
    async def go():
        c = Client(App)
        got = [await c.ret("Pellacourt.registerLoginShort", sessionid="", username="Ørjan", password="pässwörd",
                           email="ØRJAN@Fjord.NO"),
               await c.ret("Pellacourt.registerLoginShort", sessionid="", username="İpek", password="x",
                           email="İpek@Örnek.tr")]
        got += [(await c.ret("Pellacourt.checkIfUsernameExists", username=name))["userAlreadyExists"]
                for name in ("ørjan", "ørjan@fjord.no", "i̇pek@örnek.tr", "ipek@örnek.tr")]
        got.append((await login(c, "ørjan@FJORD.no", "pässwörd"))[1]["isPasswordCorrect"])
        got.append((await login(c, "ørjan", "pässwörd"))[1]["isValidUser"])
        return got

    reg_one, reg_two, *rest = run(go())
    assert reg_one["isUserRegistered"] and reg_two["isUserRegistered"]
    # names compare exactly; addresses through str.lower ("İ" lower-cases to "i" and a combining dot)
    assert rest == [False, True, True, False, True, False]
