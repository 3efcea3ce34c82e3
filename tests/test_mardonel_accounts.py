"""Registration, mail settings, password reset by mail and profiles, through call frames on a
connection object, over the in-memory backend (with a user store) and over MySQL storage."""
import asyncio
import socket

import bcrypt
import pytest

from corvane.session import Mardonel as M
from corvane.session import Pellacourt as P

from apps.session_support import (Client, backend_factory, collect_connections, fast_bcrypt,  # noqa: F401
                                  mardonel_logs, memory_backend, mysql_backend, quick_hash, run, session_app)
from apps.users_support import FastBcrypt, GatedBcrypt, users_app

TINDREL = "corvane.error_printing.Tindrel"
NO_MAIL = ("Email not configured. Call set_email_config() first, or set CORVANE_EMAIL_USER / "
           "CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER environment variables.")
NOT_CONFIGURED = ("Email is not fully configured; password-reset emails will fail until "
                  "CORVANE_EMAIL_USER/PASSWORD/SERVER are set")
ENV = ["CORVANE_EMAIL_USER", "CORVANE_EMAIL_PASSWORD", "CORVANE_EMAIL_SERVER", "CORVANE_EMAIL_PORT",
       "CORVANE_RESET_PASSWORD_EMAIL", "CORVANE_DOMAIN_NAME"]


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


def reg_args(username="ann", password="pw-ann", first="Ann", middle="", last="Lee", email="ann@site.test",
             street="", city="", country="", sessionid="s" * 64):
    return dict(sessionid=sessionid, username=username, password=password, first=first, middle=middle, last=last,
                email=email, street=street, city=city, country=country)


def profile_args(first="Nina", sessionid="s" * 64, **over):
    args = dict(sessionid=sessionid, first=first, middle="M", last="Ray", email="nina@site.test", street="1 Road",
                city="Town", country="CH", zip="8000", line2="Floor 2", sm_img="s.png", lg_img="l.png")
    args.update(over)
    return args


def error_records(caplog):
    return [r for r in caplog.records if r.name == TINDREL and r.levelname == "ERROR"]


def no_users_app():
    return session_app(lambda: memory_backend(with_users=False), name="NoUsersApp")


async def logged_in_client(App, username="ann", password="pw-ann"):
    c = Client(App)
    c.backend.create_user(username, quick_hash(password), username + "@site.test", first="Ann", last="Lee")
    token = await c.ret("Mardonel.getNewSessionId")
    got = await c.ret("Mardonel.validateLogin", sessionid=token, username=username, password=password,
                      remember=False, currentUrl="", afterLoginUrl="")
    assert got["isPasswordCorrect"] is True
    return c, token


# ------------------------------------------------------------------------------------------------
# Registration
# ------------------------------------------------------------------------------------------------

def test_username_check(backend_factory):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("x"), "ann@site.test")
        return [await c.ret("Mardonel.checkIfUsernameExists", username=name)
                for name in ("nobody", "ann", "ann@site.test")]

    assert run(go()) == [{"userAlreadyExists": False, "username": "nobody"},
                         {"userAlreadyExists": True, "username": "ann"},
                         {"userAlreadyExists": True, "username": "ann@site.test"}]


@pytest.mark.parametrize("first, middle, last, fullname", [
    ("Ann", "", "Lee", "Ann Lee"),
    ("Ann", "Bea", "Lee", "Ann Bea Lee"),
    ("", "", "", ""),
    ("", "Bea", "", "Bea"),
])
def test_register_full_form(backend_factory, fast_bcrypt, first, middle, last, fullname):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        got = await c.ret("Mardonel.registerLogin", **reg_args(first=first, middle=middle, last=last,
                                                               street="1 Road", city="Town", country="CH"))
        return c, got

    c, got = run(go())
    assert list(got.items())[:4] == [("isUserRegistered", True), ("email", "ann@site.test"), ("fullname", fullname),
                                     ("username", "ann")]
    assert list(got) == ["isUserRegistered", "email", "fullname", "username", "user_id"]
    assert isinstance(got["user_id"], str) and got["user_id"]
    stored = c.backend.get_user_by_username_or_email("ann")
    assert stored["email"] == "ann@site.test" and stored["fullname"] == fullname
    assert bcrypt.checkpw(b"pw-ann", stored["password"].encode())
    # registration does not log in and, with no session started, touches no session
    assert c.session.getSessionId() is None


def test_password_is_hashed_with_a_fresh_salt_at_the_default_cost():
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        await c.ret("Mardonel.registerLoginShort", sessionid="", username="a", password="same", email="a@x")
        await c.ret("Mardonel.registerLoginShort", sessionid="", username="b", password="same", email="b@x")
        return [c.backend.get_user_by_username_or_email(n)["password"] for n in "ab"]

    one, two = run(go())
    assert one != two
    assert one.startswith("$2b$12$") and bcrypt.checkpw(b"same", one.encode())


@pytest.mark.parametrize("rpc", ["Mardonel.registerLogin", "Mardonel.registerLoginShort"])
@pytest.mark.parametrize("taken, error", [("name", "User already exists"), ("address", "Email already registered"),
                                          ("name-is-other-address", "User already exists")])
def test_register_refuses_taken_names(backend_factory, fast_bcrypt, caplog, rpc, taken, error):
    App = session_app(backend_factory)
    args = {"name": reg_args(email="new@site.test"), "address": reg_args(username="newbie"),
            "name-is-other-address": reg_args(username="bob@site.test", email="new@site.test")}[taken]
    if rpc.endswith("Short"):
        args = {k: args[k] for k in ("sessionid", "username", "password", "email")}

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("x"), "ann@site.test")
        c.backend.create_user("bob", quick_hash("x"), "bob@site.test")
        looked_up = []
        real_lookup = c.backend.get_user_by_username_or_email
        c.backend.get_user_by_username_or_email = lambda text: looked_up.append(text) or real_lookup(text)
        return c, looked_up, await c.ret(rpc, **args)

    c, looked_up, got = run(go())
    assert got == {"isUserRegistered": False, "email": args["email"], "username": args["username"], "error": error,
                   "status": "Unable to register user " + args["username"]}
    assert fast_bcrypt.hashes == 0
    # a taken name stops before the address is looked up
    assert looked_up == ([args["username"]] if error == "User already exists" else [args["username"], args["email"]])
    [record] = error_records(caplog)
    message = record.getMessage()
    assert message.startswith("Exception: (<class 'LookupError'>, LookupError('%s')" % error)
    assert "\nTraceback: Traceback (most recent call last):\n" in message
    assert message.rstrip().endswith("LookupError: " + error)
    assert "pw-ann" not in message and "pw-ann" not in str(got)


def test_registration_without_user_management(caplog):
    async def go():
        c = Client(no_users_app())
        full = await c.ret("Mardonel.registerLogin", **reg_args())
        after_full = len(error_records(caplog))
        short = await c.ret("Mardonel.registerLoginShort", sessionid="x", username="ann", password="p",
                            email="ann@site.test")
        check = await c.ret("Mardonel.checkIfUsernameExists", username="ann")
        return full, after_full, short, check

    full, after_full, short, check = run(go())
    text = "registerLogin requires MySQL storage. Use Pellacourt for in-memory user management."
    assert full == {"isUserRegistered": False, "email": "ann@site.test", "username": "ann", "error": text,
                    "status": "Unable to register user ann"}
    assert after_full == 1 and len(error_records(caplog)) == 1
    assert "RuntimeError" in error_records(caplog)[0].getMessage()
    assert short == {"isUserRegistered": False, "email": "ann@site.test", "username": "ann",
                     "error": "registerLoginShort requires MySQL storage."}
    assert check == {"userAlreadyExists": False, "username": "ann", "error": "User management requires MySQL storage."}


def test_short_form_and_the_session_of_the_connection(backend_factory, fast_bcrypt):
    App = session_app(backend_factory)

    async def go():
        c, token = await logged_in_client(App)
        got = await c.ret("Mardonel.registerLoginShort", sessionid="ignored", username="newbie", password="pw",
                          email="newbie@site.test")
        return c, token, got

    c, token, got = run(go())
    assert got == {"isUserRegistered": True, "email": "newbie@site.test", "username": "newbie"}
    assert list(got) == ["isUserRegistered", "email", "username"]
    session = c.backend.get_session(token)
    # the session's user name becomes the new name; the login mark stays
    assert session["user_name"] == "newbie" and session["is_loggedIn"] == 1
    stored = c.backend.get_user_by_username_or_email("newbie")
    assert stored["fullname"] in ("", None) and bcrypt.checkpw(b"pw", stored["password"].encode())


@pytest.mark.parametrize("rpc, args", [
    ("Mardonel.registerLogin", reg_args(email=None)),
    ("Mardonel.registerLogin", reg_args(sessionid=None)),
    ("Mardonel.registerLoginShort", dict(sessionid="x", username="ann", password=5, email="a@x")),
    ("Mardonel.checkIfUsernameExists", dict(username=None)),
    ("Mardonel.forgotPassword", dict(sessionid="x", email=None)),
    ("Mardonel.resetPassword", dict(sessionid="x", reset_password_request_code="c", new_password=None,
                                    repeat_password=None)),
    ("Mardonel.getUserProfile", dict(sessionid=None)),
    ("Mardonel.updateUserProfile", profile_args(zip=None)),
])
def test_a_wrong_type_is_an_error_message_without_result_map_or_log(fast_bcrypt, caplog, rpc, args):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        return c, await c.fails(rpc, **args)

    c, error = run(go())
    bad = next(k for k, v in args.items() if not isinstance(v, str))
    assert error.startswith("Argument '%s' has incorrect type (expected str, got " % bad)
    assert error_records(caplog) == []
    assert c.backend.get_user_by_username_or_email("ann") is None and c.session.getSessionId() is None


@pytest.mark.parametrize("rpc, args", [
    ("Mardonel.registerLogin", reg_args()),
    ("Mardonel.registerLoginShort", dict(sessionid="x", username="ann", password="p", email="ann@site.test")),
])
def test_storage_failures_become_failure_maps(fast_bcrypt, caplog, rpc, args):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)

        def down(*a, **k):
            raise ConnectionError("database went away")

        c.backend.create_user = down
        got = await c.ret(rpc, **args)
        c.backend.get_user_by_username_or_email = down
        check = await c.fails("Mardonel.checkIfUsernameExists", username="ann")
        return got, check

    got, check = run(go())
    assert got["isUserRegistered"] is False and got["error"] == "database went away"
    assert len(error_records(caplog)) == 1
    assert check == "database went away"


def test_internal_registration_answer_must_be_a_map(caplog):
    App = session_app(memory_backend, name="OddRegisterApp", registerLoginInternal=lambda self, *a: "done")

    async def go():
        return await Client(App).ret("Mardonel.registerLogin", **reg_args())

    got = run(go())
    assert got["error"] == "Expected dict, got str" and got["status"] == "Unable to register user ann"
    assert len(error_records(caplog)) == 1


# ------------------------------------------------------------------------------------------------
# Mail settings
# ------------------------------------------------------------------------------------------------

def fresh_obj():
    async def go():
        return Client(session_app(memory_backend, name="MailApp")).conn

    return run(go())


def test_mail_settings_from_the_environment(monkeypatch, mardonel_logs):
    values = {"CORVANE_EMAIL_USER": "u", "CORVANE_EMAIL_PASSWORD": "p", "CORVANE_EMAIL_SERVER": "smtp.test",
              "CORVANE_EMAIL_PORT": " 2525 ", "CORVANE_RESET_PASSWORD_EMAIL": "no-reply@site.test",
              "CORVANE_DOMAIN_NAME": "https://site.test"}
    conn = fresh_obj()
    for k, v in values.items():
        monkeypatch.setenv(k, v)
    assert conn.set_email_config() is None
    assert (conn.user, conn.password, conn.server, conn.port, conn.reset_password_email, conn.domain_name) == (
        "u", "p", "smtp.test", 2525, "no-reply@site.test", "https://site.test")
    assert mardonel_logs(level="WARNING") == []
    # arguments win over the environment; a false argument never clears a setting
    conn.set_email_config(user="arg-user", port="465", server="")
    assert (conn.user, conn.server, conn.port) == ("arg-user", "smtp.test", "465")
    monkeypatch.delenv("CORVANE_EMAIL_SERVER")
    conn.set_email_config(server=None)
    assert conn.server == "smtp.test"


def test_incomplete_mail_settings_warn(mardonel_logs):
    conn = fresh_obj()
    conn.set_email_config(user="U")
    assert (conn.user, conn.password, conn.server, conn.port) == ("U", None, None, 587)
    assert mardonel_logs(level="WARNING") == [("WARNING", NOT_CONFIGURED)]
    # the settings belong to the object that set them
    assert M.Mardonel.user is None


@pytest.mark.parametrize("attr, later", [("reset_password_email", "later@site.test"),
                                         ("domain_name", "https://later.site.test")])
def test_a_setting_without_value_stays_the_shared_default(monkeypatch, attr, later):
    # neither argument nor environment: the object keeps what it had and takes no copy of its
    # own, so a later change of the application's default still reaches it
    conn = fresh_obj()
    conn.set_email_config(user="U", password="P", server="S")
    monkeypatch.setattr(type(conn), attr, later)
    assert attr not in vars(conn) and getattr(conn, attr) == later


def test_port_from_the_environment_must_be_an_integer(monkeypatch):
    conn = fresh_obj()
    monkeypatch.setenv("CORVANE_EMAIL_PORT", "not-a-port")
    monkeypatch.setenv("CORVANE_RESET_PASSWORD_EMAIL", "from@site.test")
    with pytest.raises(ValueError):
        conn.set_email_config(user="U", password="P", server="S")
    # the steps before the port are done, those after it are not
    assert (conn.user, conn.password, conn.server, conn.port, conn.reset_password_email) == ("U", "P", "S", 587, None)


# ------------------------------------------------------------------------------------------------
# Password reset
# ------------------------------------------------------------------------------------------------

class RecordingEmail:
    """Stands in for the mail class: records construction and every send."""

    sent = []
    made = []
    fail_quit = False

    def __init__(self, *args):
        RecordingEmail.made.append(args)

    def send(self, subject, me, tos, message):
        RecordingEmail.sent.append((subject, me, list(tos), message))
        if RecordingEmail.fail_quit:
            raise ConnectionResetError("QUIT failed: connection closed")


@pytest.fixture
def mailbox(monkeypatch):
    RecordingEmail.sent, RecordingEmail.made, RecordingEmail.fail_quit = [], [], False
    monkeypatch.setattr(M, "Email", RecordingEmail)
    return RecordingEmail


def mail_app(backend_factory, **settings):
    settings = dict(dict(user="mailer", password="secret", server="smtp.test", port=2525,
                         reset_password_email="no-reply@site.test", domain_name="https://site.test"), **settings)

    def __init__(self):
        super(App, self).__init__(storage_backend=backend_factory())
        self.set_email_config(**settings)

    App = session_app(backend_factory, name="ResetApp", __init__=__init__)
    return App


def code_in(message):
    return message.split("/resetpassword?code=")[1].split("'")[0]


def test_reset_mail_and_code_round_trip(backend_factory, fast_bcrypt, mailbox, mardonel_logs):
    App = mail_app(backend_factory)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("old-pw"), "ann@site.test", first="Ann", last="Lee")
        sent = await c.ret("Mardonel.forgotPassword", sessionid="ignored", email="ann@site.test")
        code = code_in(mailbox.sent[0][3])
        mismatch = await c.ret("Mardonel.resetPassword", sessionid="", reset_password_request_code=code,
                               new_password="new-pw", repeat_password="other")
        done = await c.ret("Mardonel.resetPassword", sessionid="", reset_password_request_code=code,
                           new_password="new-pw", repeat_password="new-pw")
        again = await c.ret("Mardonel.resetPassword", sessionid="", reset_password_request_code=code,
                            new_password="x", repeat_password="x")
        token = await c.ret("Mardonel.getNewSessionId")
        logins = [(await c.ret("Mardonel.validateLogin", sessionid=token, username="ann", password=pw, remember=False,
                               currentUrl="", afterLoginUrl=""))["isPasswordCorrect"] for pw in ("old-pw", "new-pw")]
        return c, code, sent, mismatch, done, again, logins

    c, code, sent, mismatch, done, again, logins = run(go())
    assert sent == {"isValidUser": True, "email": "ann@site.test"}
    assert mailbox.made == [("mailer", "secret", "smtp.test", 2525)]
    [(subject, me, tos, message)] = mailbox.sent
    assert (subject, me, tos) == ("Reset your Password!", "no-reply@site.test", ["ann@site.test"])
    assert message == ("Hello Ann Lee,<br/> You have requested to reset your password! Please <A href='"
                       "https://site.test/resetpassword?code=%s'>click here</A> to reset your password!" % code)
    assert len(code) == 22
    assert mismatch == {"status": "fail", "message": "Repeated passwords do not match"}
    assert done == {"status": "success", "message": "password changed"}
    assert again == {"status": "fail", "message": "User not found or invalid reset code"}
    assert logins == [False, True]
    # neither the code nor a password is logged
    assert all(code not in m and "new-pw" not in m for _, m in mardonel_logs())


@pytest.mark.parametrize("new, repeat, code, message", [
    ("a", "b", "no-such-code", "Repeated passwords do not match"),     # the mismatch wins
    ("a", "a", "no-such-code", "User not found or invalid reset code"),
])
def test_reset_refusals(backend_factory, new, repeat, code, message):
    App = session_app(backend_factory)

    async def go():
        return await Client(App).ret("Mardonel.resetPassword", sessionid="", reset_password_request_code=code,
                                     new_password=new, repeat_password=repeat)

    assert run(go()) == {"status": "fail", "message": message}


def test_reset_with_empty_passwords_and_a_newer_code(fast_bcrypt, mailbox):
    App = mail_app(memory_backend)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("old"), "ann@site.test")
        for _ in range(2):
            await c.ret("Mardonel.forgotPassword", sessionid="", email="ann")
        first, second = (code_in(m[3]) for m in mailbox.sent)
        args = dict(sessionid="", new_password="", repeat_password="")
        stale = await c.ret("Mardonel.resetPassword", reset_password_request_code=first, **args)
        fresh = await c.ret("Mardonel.resetPassword", reset_password_request_code=second, **args)
        return c, first, second, stale, fresh

    c, first, second, stale, fresh = run(go())
    assert first != second
    assert stale["message"] == "User not found or invalid reset code" and fresh["status"] == "success"
    assert bcrypt.checkpw(b"", c.backend.get_user_by_username_or_email("ann")["password"].encode())
    # a user name finds the account; the mail goes to the account's address
    assert [m[2] for m in mailbox.sent] == [["ann@site.test"], ["ann@site.test"]]


def test_forgot_password_refusals(fast_bcrypt, mailbox, monkeypatch):
    for k, v in [("CORVANE_EMAIL_USER", "u"), ("CORVANE_EMAIL_PASSWORD", "p"), ("CORVANE_EMAIL_SERVER", "s")]:
        monkeypatch.setenv(k, v)

    async def go():
        no_users = Client(no_users_app())
        unconfigured = Client(session_app(memory_backend, name="UnconfiguredApp"))
        configured = Client(mail_app(memory_backend))
        return [
            await no_users.ret("Mardonel.forgotPassword", sessionid="", email="ann@site.test"),
            await no_users.ret("Mardonel.resetPassword", sessionid="", reset_password_request_code="c",
                               new_password="a", repeat_password="a"),
            # the environment alone does not configure mail: only set_email_config copies it
            await unconfigured.ret("Mardonel.forgotPassword", sessionid="", email="nobody@site.test"),
            await configured.ret("Mardonel.forgotPassword", sessionid="", email="nobody@site.test"),
        ]

    assert run(go()) == [
        {"isValidUser": False, "email": "ann@site.test", "error": "forgotPassword requires MySQL storage."},
        {"status": "fail", "message": "resetPassword requires MySQL storage."},
        {"isValidUser": False, "email": "nobody@site.test", "error": NO_MAIL},
        {"isValidUser": False, "email": "nobody@site.test"},
    ]
    assert mailbox.sent == [] and mailbox.made == []


def test_forgot_password_for_an_account_without_address(fast_bcrypt, mailbox):
    App = mail_app(memory_backend, reset_password_email=None)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("x"), "")
        c.conn.reset_password_email = None
        return await c.ret("Mardonel.forgotPassword", sessionid="", email="ann")

    assert run(go()) == {"isValidUser": True, "email": "ann"}
    [(subject, me, tos, message)] = mailbox.sent
    assert me is None and tos == ["ann"] and message.startswith("Hello ,<br/>")


def test_failing_quit_reaches_the_client_with_the_code_stored(fast_bcrypt, mailbox):
    App = mail_app(memory_backend)
    mailbox.fail_quit = True

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("x"), "ann@site.test")
        failed = await c.fails("Mardonel.forgotPassword", sessionid="", email="ann@site.test")
        code = code_in(mailbox.sent[0][3])
        return failed, c.backend.get_user_by_reset_code(code)

    failed, holder = run(go())
    assert failed == "QUIT failed: connection closed"
    assert holder["username"] == "ann"


def test_reset_storage_failures(fast_bcrypt):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)

        def value_error(code):
            raise ValueError("reset table unreadable")

        c.backend.get_user_by_reset_code = value_error
        args = dict(sessionid="", reset_password_request_code="c", new_password="a", repeat_password="a")
        as_map = await c.ret("Mardonel.resetPassword", **args)

        def down(code):
            raise ConnectionError("database went away")

        c.backend.get_user_by_reset_code = down
        return as_map, await c.fails("Mardonel.resetPassword", **args)

    assert run(go()) == ({"status": "fail", "message": "reset table unreadable"}, "database went away")


RESETTERS = 8


def reset_race_app(kind, request):
    """A connection class whose resetPassword runs over MySQL storage, or over a Pellacourt
    connection's in-memory backend (its own user store)."""
    if kind == "mysql":
        config = request.getfixturevalue("db_config")
        return session_app(lambda: mysql_backend(config), name="ResetRaceApp")
    request.getfixturevalue("monkeypatch").setattr(P, "bcrypt", FastBcrypt())
    return users_app("ResetRaceUsersApp")


@pytest.mark.parametrize("kind", ["mysql", "pellacourt"])
def test_concurrent_resets_with_one_code_let_exactly_one_through(request, monkeypatch, kind):
    # every reset hashes at the same moment: all have passed the lookup of the code before any
    # of them uses it
    gated = GatedBcrypt(RESETTERS)
    monkeypatch.setattr(M, "bcrypt", gated)
    App = reset_race_app(kind, request)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("old-pw"), "ann@site.test")
        c.backend.set_user_reset_code("ann@site.test", "one-code")
        replies = await asyncio.gather(*(
            c.ret("Mardonel.resetPassword", sessionid="", reset_password_request_code="one-code",
                  new_password="pw-%d" % i, repeat_password="pw-%d" % i) for i in range(RESETTERS)))
        return replies, c.backend.get_user_by_username_or_email("ann")["password"].encode()

    replies, stored = run(go())
    winners = [i for i, r in enumerate(replies) if r["status"] == "success"]
    assert len(winners) == 1, replies
    assert [r for r in replies if r["status"] != "success"] == [
        {"status": "fail", "message": "User not found or invalid reset code"}] * (RESETTERS - 1)
    assert [bcrypt.checkpw(b"pw-%d" % i, stored) for i in range(RESETTERS)] == [i in winners
                                                                               for i in range(RESETTERS)]


def test_reset_mail_over_smtp_and_an_smtp_server_that_is_down(smtp_server, fast_bcrypt, caplog):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        dead_port = s.getsockname()[1]

    def app(port, **settings):
        return mail_app(memory_backend, user=smtp_server.user, password=smtp_server.password,
                        server=smtp_server.host, port=port, **settings)

    async def go():
        live = Client(app(smtp_server.port))
        live.backend.create_user("ann", quick_hash("x"), "ann@site.test", first="Ann")
        sent = await live.ret("Mardonel.forgotPassword", sessionid="", email="ann@site.test")
        down = Client(app(dead_port))
        down.backend.create_user("bob", quick_hash("x"), "bob@site.test")
        unsent = await down.ret("Mardonel.forgotPassword", sessionid="", email="bob@site.test")
        stored = down.backend._user_store.users["bob"].get("reset_password_request_code")
        # no sender address configured: the exchange fails after the login, the code stays
        no_sender = Client(app(smtp_server.port))
        no_sender.conn.reset_password_email = None
        no_sender.backend.create_user("cy", quick_hash("x"), "cy@site.test")
        anonymous = await no_sender.ret("Mardonel.forgotPassword", sessionid="", email="cy")
        return sent, unsent, stored, anonymous, no_sender.backend._user_store.users["cy"].get(
            "reset_password_request_code")

    sent, unsent, stored, anonymous, cy = run(go())
    assert sent == {"isValidUser": True, "email": "ann@site.test"}
    [received] = smtp_server.messages
    assert received.rcpt_tos == ["ann@site.test"] and received.tls and received.login == smtp_server.user
    assert received.message["Subject"] == "Reset your Password!"
    assert "/resetpassword?code=" in received.message.get_payload()
    # the server is down: the mail class logs it, the request still answers sent
    assert unsent == {"isValidUser": True, "email": "bob@site.test"}
    mail_errors = [r for r in caplog.records if r.name == "corvane.session.Email" and r.levelname == "ERROR"]
    assert [r.getMessage() for r in mail_errors] == [
        "Error sending email using server:127.0.0.1 port:%d" % dead_port,
        "Error sending email using server:127.0.0.1 port:%d" % smtp_server.port]
    assert anonymous == {"isValidUser": True, "email": "cy"}
    # the codes were stored although no mail went out
    assert len(stored) == len(cy) == 22
    assert len(smtp_server.messages) == 1
    assert smtp_server.password not in caplog.text


# ------------------------------------------------------------------------------------------------
# Profiles
# ------------------------------------------------------------------------------------------------

def test_profile_read_requires_a_login(backend_factory, caplog):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        token = await c.ret("Mardonel.getNewSessionId")
        return c, token, await c.ret("Mardonel.getUserProfile", sessionid=token)

    c, token, got = run(go())
    assert got == {"sessionid": token, "error": "User not logged in", "status": "Can't get profile"}
    assert list(got) == ["sessionid", "error", "status"]
    assert c.backend.get_session(token) is not None
    [record] = error_records(caplog)
    assert "ValueError('User not logged in')" in record.getMessage()
    assert "in Mardonel.getUserProfile" in record.getMessage()


def test_profile_read_and_update_when_logged_in(backend_factory, fast_bcrypt):
    App = session_app(backend_factory)

    async def go():
        c, token = await logged_in_client(App)
        before = await c.ret("Mardonel.getUserProfile", sessionid=token)
        updated = await c.ret("Mardonel.updateUserProfile", **profile_args(sessionid="ignored"))
        after = await c.ret("Mardonel.getUserProfile", sessionid=token)
        return before, updated, after

    before, updated, after = run(go())
    assert before["username"] == "ann" and before["fullname"] == "Ann Lee" and before["functions"] == []
    assert "password" not in before
    assert updated == {"status": "User profile updated successfully for Nina"}
    expected = dict(first="Nina", middle="M", last="Ray", email="nina@site.test", street="1 Road", city="Town",
                    country="CH", zip="8000", line2="Floor 2", sm_img="s.png", lg_img="l.png",
                    fullname="Nina M Ray")
    assert {k: after[k] for k in expected} == expected


def test_profile_of_a_user_name_without_stored_user():
    App = session_app(lambda: memory_backend(with_users=False), name="HookProfileApp",
                      _authenticate_user=lambda self, u, p: True)

    async def go():
        c = Client(App)
        await c.ret("Mardonel.validateLogin", sessionid="tok", username="ghost", password="x", remember=False,
                    currentUrl="", afterLoginUrl="")
        return await c.ret("Mardonel.getUserProfile", sessionid="tok")

    assert run(go()) == {"username": "ghost", "functions": []}


@pytest.mark.parametrize("setup, first", [("no-session", "Nina"), ("logged-out", "Nina"), ("no-session", "")])
def test_profile_update_refused_without_login(fast_bcrypt, caplog, setup, first):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        if setup == "logged-out":
            c, _ = await logged_in_client(App)
            await c.ret("Mardonel.logOut")
        return await c.ret("Mardonel.updateUserProfile", **profile_args(first=first, sessionid="given"))

    got = run(go())
    assert got == {"sessionid": "given", "error": "User not logged in",
                   "status": "User profile not updated for " + first}
    assert len(error_records(caplog)) == 1


def test_profile_failures_inside_the_handlers(caplog):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        c.session.isLoggedIn = lambda: True
        c.session.getUserProfile = lambda: ["not", "a", "map"]

        def gone(*a):
            raise LookupError("User 'ann' not found")

        c.session.updateUserProfile = gone
        return (await c.ret("Mardonel.getUserProfile", sessionid="t"),
                await c.ret("Mardonel.updateUserProfile", **profile_args(sessionid="t")))

    read, update = run(go())
    assert read == {"sessionid": "t", "error": "Expected dict, got list", "status": "Can't get profile"}
    assert update == {"sessionid": "t", "error": "User 'ann' not found", "status": "User profile not updated for Nina"}
    assert len(error_records(caplog)) == 2


# ------------------------------------------------------------------------------------------------
# Passwords without a UTF-8 form (a JSON frame can carry a lone surrogate)
# ------------------------------------------------------------------------------------------------

BAD_PASSWORD = "pa\ud800ss-word"
NOT_UTF8 = "Password is not valid UTF-8 text"


def test_password_without_utf8_form_never_reaches_a_log_or_reply(fast_bcrypt, caplog):
    caplog.set_level("DEBUG")
    App = mail_app(memory_backend)

    async def go():
        c = Client(App)
        c.backend.create_user("ann", quick_hash("x"), "ann@site.test")
        c.backend.set_user_reset_code("ann@site.test", "code-1")
        token = await c.ret("Mardonel.getNewSessionId")
        replies = [
            await c.call("Mardonel.registerLogin", **reg_args(username="bob", email="bob@site.test",
                                                              password=BAD_PASSWORD)),
            await c.call("Mardonel.registerLoginShort", sessionid="", username="cy", password=BAD_PASSWORD,
                         email="cy@site.test"),
            await c.call("Mardonel.validateLogin", sessionid=token, username="ann", password=BAD_PASSWORD,
                         remember=False, currentUrl="", afterLoginUrl=""),
            await c.call("Mardonel.resetPassword", sessionid="", reset_password_request_code="code-1",
                         new_password=BAD_PASSWORD, repeat_password=BAD_PASSWORD),
        ]
        return c, replies

    c, (full, short, login, reset) = run(go())
    assert full["return"]["error"] == short["return"]["error"] == NOT_UTF8
    assert login["error"] == NOT_UTF8
    assert reset["return"] == {"status": "fail", "message": NOT_UTF8}
    assert c.backend.get_user_by_username_or_email("bob") is None
    # the code was not used up
    assert c.backend.get_user_by_reset_code("code-1")["username"] == "ann"
    assert len(error_records(caplog)) == 2
    for text in [caplog.text] + [r.getMessage() for r in caplog.records]:
        assert "ud800" not in text and "pa\ud800" not in text
