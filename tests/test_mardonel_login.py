"""Session RPCs and login through call frames on a connection object: tokens, session start,
login status, logout, the token gate and both login paths, over the in-memory backend (with a
user store) and over MySQL storage."""
import datetime

import pytest

from corvane.session import Mardonel as M

from apps.session_support import (Client, backend_factory, collect_connections, fast_bcrypt,  # noqa: F401
                                  mardonel_logs, memory_backend, quick_hash, run, session_app)

HOME, NEXT = "https://site.test/login", "https://site.test/home"


def login_args(token, username="ann", password="pw-ann", remember=False, currentUrl=HOME, afterLoginUrl=NEXT):
    return dict(sessionid=token, username=username, password=password, remember=remember, currentUrl=currentUrl,
                afterLoginUrl=afterLoginUrl)


def result(valid, correct, url):
    return {"isValidUser": valid, "isPasswordCorrect": correct, "afterLoginUrl": url}


def add_user(client, username="ann", password="pw-ann", email="ann@site.test", hashed=None):
    h = quick_hash(password) if hashed is None else hashed
    client.backend.create_user(username, h, email, first="Ann", last="Lee")


def variable(client, token, key):
    """A session variable of the token's session, read through the backend."""
    db_id = client.backend.start_session(token, None, "x", "tcp", "1")
    return client.backend.get_variable(db_id, key)


def near_one_hour_ahead(value):
    ahead = datetime.datetime.now() + datetime.timedelta(hours=1)
    return isinstance(value, datetime.datetime) and abs((value - ahead).total_seconds()) < 10


# ------------------------------------------------------------------------------------------------
# Tokens, session start, login status, logout
# ------------------------------------------------------------------------------------------------

def test_tokens_session_start_and_status(backend_factory):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        before = await c.ret("Mardonel.getSessionId")
        first, second = await c.ret("Mardonel.getNewSessionId"), await c.ret("Mardonel.getNewSessionId")
        no_session_yet = c.session.getSessionId()
        assert await c.ret("Mardonel.startSessionIfNotStarted", sessionid=first) is None
        started = c.backend.get_session(first)
        status = await c.ret("Mardonel.isLoggedIn", sessionid=second)
        now = await c.ret("Mardonel.getSessionId")
        return c, before, first, second, no_session_yet, started, status, now

    c, before, first, second, no_session_yet, started, status, now = run(go())
    assert before is None and no_session_yet is None
    assert len(first) == len(second) == 64 and first != second
    # neither token was consumed by issuing or starting
    assert c.backend.consume_session_id(first) is True and c.backend.consume_session_id(second) is True
    assert near_one_hour_ahead(started["expiry_time"])
    assert (started["host_type"], started["host"], started["port"]) == ("tcp", "127.0.0.1", "50123")
    assert status == {"isLoggedIn": False, "isCompanyCreated": False,
                      "user": {"username": None, "functions": []}, "afterLoginUrl": None}
    assert list(status) == ["isLoggedIn", "isCompanyCreated", "user", "afterLoginUrl"]
    assert now == second


def test_is_logged_in_starts_a_session_for_any_text_and_log_out_without_session_is_quiet():
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        assert await c.ret("Mardonel.logOut") is None
        status = await c.ret("Mardonel.isLoggedIn", sessionid="never-issued")
        return c, status

    c, status = run(go())
    assert status["isLoggedIn"] is False and status["afterLoginUrl"] is None
    assert c.backend.get_session("never-issued")["is_loggedIn"] == 0


@pytest.mark.parametrize("name, args, text", [
    ("Mardonel.isLoggedIn", {"sessionid": None},
     "Argument 'sessionid' has incorrect type (expected str, got NoneType)"),
    ("Mardonel.isLoggedIn", {"sessionid": 7}, "Argument 'sessionid' has incorrect type (expected str, got int)"),
    ("Mardonel.startSessionIfNotStarted", {"sessionid": 1.5},
     "Argument 'sessionid' has incorrect type (expected str, got float)"),
    ("Mardonel.isLoggedIn", {}, "missing 1 required positional argument: 'sessionid'"),
    ("Mardonel.getSessionId", {"sessionid": "x"}, "got an unexpected keyword argument 'sessionid'"),
    ("Mardonel.validateLogin", dict(login_args("t" * 64), username=None),
     "Argument 'username' has incorrect type (expected str, got NoneType)"),
    ("Mardonel.validateLogin", dict(login_args("t" * 64), password=["pw"]),
     "Argument 'password' has incorrect type (expected str, got list)"),
    ("Mardonel.validateLogin", dict(login_args(None), afterLoginUrl=None),
     "Argument 'afterLoginUrl' has incorrect type (expected str, got NoneType)"),
    ("Mardonel.validateLogin", dict(login_args(3)), "Argument 'sessionid' has incorrect type (expected str, got int)"),
])
def test_declared_types_reach_the_client_as_error_messages(name, args, text, mardonel_logs):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        return c, await c.fails(name, **args)

    c, error = run(go())
    assert text in error
    # refused before anything happened: no session, no log line of the login
    assert c.session.getSessionId() is None
    assert mardonel_logs() == []


@pytest.mark.parametrize("answer, text", [(42, "Expected str, got int"), (b"tok", "Expected str, got bytes")])
def test_token_rpcs_refuse_an_answer_that_is_not_text(answer, text):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        c.session.generateSessionId = lambda: answer
        c.session.getSessionId = lambda: answer
        return [await c.fails("Mardonel.getNewSessionId"), await c.fails("Mardonel.getSessionId")]

    assert run(go()) == [text, text]


def test_storage_failure_of_a_session_rpc_reaches_the_client():
    App = session_app(memory_backend)

    async def go():
        c = Client(App)

        def broken(*a):
            raise ConnectionError("storage is down")

        c.backend.start_session = broken
        del c.conn.peer
        no_peer = await c.fails("Mardonel.startSessionIfNotStarted", sessionid="t" * 64)
        c.conn.peer = "tcp:127.0.0.1:1"
        return no_peer, await c.fails("Mardonel.isLoggedIn", sessionid="t" * 64)

    no_peer, down = run(go())
    assert "peer" in no_peer
    assert down == "storage is down"


# ------------------------------------------------------------------------------------------------
# Login on the user-management path (the token gate, bcrypt against stored users)
# ------------------------------------------------------------------------------------------------

def test_fresh_token_wrong_then_right_password(backend_factory, fast_bcrypt, mardonel_logs):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        wrong = await c.ret("Mardonel.validateLogin", **login_args(token, password="nope"))
        after_wrong = (variable(c, token, "_corvane_token_validated"), variable(c, token, "loginPageUrl"),
                       variable(c, token, "afterLoginUrl"), c.backend.consume_session_id(token))
        right = await c.ret("Mardonel.validateLogin", **login_args(token))
        status = await c.ret("Mardonel.isLoggedIn", sessionid=token)
        return c, token, wrong, after_wrong, right, status

    c, token, wrong, after_wrong, right, status = run(go())
    assert wrong == result(True, False, HOME)
    assert list(wrong) == ["isValidUser", "isPasswordCorrect", "afterLoginUrl"]
    # the gate consumed the token and marked the session; the client goes back to the page
    assert after_wrong == (True, HOME, HOME, False)
    assert right == result(True, True, NEXT)
    assert status["isLoggedIn"] is True and status["afterLoginUrl"] == NEXT
    assert status["user"]["username"] == "ann" and status["user"]["functions"] == []
    assert "password" not in status["user"]
    assert fast_bcrypt.checks == 2
    session = c.backend.get_session(token)
    assert session["user_name"] == "ann" and session["is_loggedIn"] == 1
    assert near_one_hour_ahead(session["expiry_time"])
    assert mardonel_logs(level="INFO") == [
        ("INFO", "user ann not found: False"), ("INFO", "user ann not found: False"),
        ("INFO", "Login complete. Remember: False")]
    assert mardonel_logs(level="DEBUG")[0] == ("DEBUG", "validateLogin: sessionid=%s, Haldimer.sessionid=None" % token)


@pytest.mark.parametrize("case", ["never-issued", "short", "long", "consumed-unmarked", "none"])
def test_gate_refuses_tokens_that_are_not_fresh_or_validated(case, fast_bcrypt, mardonel_logs):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        add_user(c)
        issued = await c.ret("Mardonel.getNewSessionId")
        token = {"never-issued": "f" * 64, "short": issued[:63], "long": issued + "0", "consumed-unmarked": issued,
                 "none": None}[case]
        if case == "consumed-unmarked":
            # consumed elsewhere; then a session exists for it without the mark
            assert c.backend.consume_session_id(issued) is True
            await c.ret("Mardonel.startSessionIfNotStarted", sessionid=issued)
        got = await c.ret("Mardonel.validateLogin", **login_args(token))
        return c, token, got

    c, token, got = run(go())
    assert got == result(False, False, HOME)
    assert fast_bcrypt.checks == 0
    assert mardonel_logs(level="INFO") == []
    if case == "none":
        assert c.session.getSessionId() is None
    elif case == "consumed-unmarked":
        assert variable(c, token, "_corvane_token_validated") is None
        assert c.backend.get_session(token)["is_loggedIn"] == 0
    else:
        assert c.backend.get_session(token) is None


def test_gate_consumes_a_token_whose_session_a_session_rpc_started(backend_factory, fast_bcrypt):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.isLoggedIn", sessionid=token)
        return c, token, await c.ret("Mardonel.validateLogin", **login_args(token))

    c, token, got = run(go())
    assert got == result(True, True, NEXT)
    assert c.backend.consume_session_id(token) is False


@pytest.mark.parametrize("stored, expected, checks", [
    ("absent", result(False, False, HOME), 0),      # no user with that name or address
    ("no-hash", result(True, False, HOME), 0),      # user found, hash empty
    ("wrong", result(True, False, HOME), 1),        # user found, password wrong
    ("right", result(True, True, NEXT), 1),
])
def test_login_outcomes_for_a_passing_gate(backend_factory, fast_bcrypt, mardonel_logs, stored, expected, checks):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        if stored != "absent":
            add_user(c, hashed="" if stored == "no-hash" else None)
        token = await c.ret("Mardonel.getNewSessionId")
        password = "nope" if stored == "wrong" else "pw-ann"
        return c, token, await c.ret("Mardonel.validateLogin", **login_args(token, password=password))

    c, token, got = run(go())
    assert got == expected
    assert fast_bcrypt.checks == checks
    assert ("INFO", "user ann not found: %s" % (stored == "absent")) in mardonel_logs(level="INFO")
    assert c.backend.get_session(token)["is_loggedIn"] == (1 if stored == "right" else 0)


def test_login_by_address_records_the_typed_text(backend_factory, fast_bcrypt):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        got = await c.ret("Mardonel.validateLogin", **login_args(token, username="ann@site.test"))
        return c, token, got

    c, token, got = run(go())
    assert got == result(True, True, NEXT)
    assert c.backend.get_session(token)["user_name"] == "ann@site.test"


@pytest.mark.parametrize("remember, kept", [
    (True, True), ("yes", True), (1, True), (None, False), (False, False), (0, False), ("", False)])
def test_remember_is_taken_by_its_truth(fast_bcrypt, mardonel_logs, remember, kept):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.validateLogin", **login_args(token, remember=remember))
        after_login = c.backend.get_session(token)["expiry_time"]
        await c.ret("Mardonel.isLoggedIn", sessionid=token)
        return after_login, c.backend.get_session(token)["expiry_time"]

    after_login, after_next_rpc = run(go())
    assert (after_login is None) is kept
    if not kept:
        assert near_one_hour_ahead(after_login)
    # the next session RPC sets an hour ahead again
    assert near_one_hour_ahead(after_next_rpc)
    assert ("INFO", "Login complete. Remember: %s" % kept) in mardonel_logs(level="INFO")


def test_logout_relogin_on_the_mark_and_profile_kept_while_logged_out(backend_factory, fast_bcrypt):
    App = session_app(backend_factory)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.validateLogin", **login_args(token, afterLoginUrl=""))
        assert await c.ret("Mardonel.logOut") is None
        out = await c.ret("Mardonel.isLoggedIn", sessionid=token)
        again = await c.ret("Mardonel.validateLogin", **login_args(token))
        return out, again

    out, again = run(go())
    assert out["isLoggedIn"] is False
    # the session still names the user, and the profile read does not test the login
    assert out["user"]["username"] == "ann" and out["user"]["fullname"] == "Ann Lee"
    # logged out: the login page, stored at the successful login
    assert out["afterLoginUrl"] == HOME
    assert again == result(True, True, NEXT)


def test_afterloginurl_empty_text_is_stored_and_answered():
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        got = await c.ret("Mardonel.validateLogin", **login_args(token, afterLoginUrl=""))
        return got, await c.ret("Mardonel.isLoggedIn", sessionid=token)

    got, status = run(go())
    assert got == result(True, True, "")
    assert status["isLoggedIn"] is True and status["afterLoginUrl"] == ""


@pytest.mark.parametrize("record, error", [
    ({"username": "ann"}, "'password'"),                  # a record without the key
    ({"username": "ann", "password": "not-a-hash"}, "Invalid salt"),  # a hash bcrypt cannot read
])
def test_unreadable_user_records_fail_the_call(record, error):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        c.backend.get_user_by_username_or_email = lambda text: dict(record)
        token = await c.ret("Mardonel.getNewSessionId")
        failed = await c.fails("Mardonel.validateLogin", **login_args(token))
        return c, token, failed

    c, token, failed = run(go())
    assert failed == error
    # steps already done stay done
    assert c.backend.consume_session_id(token) is False
    assert c.backend.get_session(token) is not None


def test_path_methods_skip_variable_writes_for_none_urls(fast_bcrypt):
    App = session_app(memory_backend)

    async def go():
        c = Client(App)
        add_user(c)
        token = c.conn.getNewSessionId()
        wrong = c.conn._validate_login_mysql(token, "ann", "nope", False, None, None)
        right = c.conn._validate_login_mysql(token, "ann", "pw-ann", False, None, None)
        return c, token, wrong, right

    c, token, wrong, right = run(go())
    assert wrong == result(True, False, None) and right == result(True, True, None)
    assert variable(c, token, "loginPageUrl") is None and variable(c, token, "afterLoginUrl") is None


def test_path_answer_must_be_a_map():
    App = session_app(lambda: memory_backend(with_users=False), name="OddPathApp",
                      _validate_login_custom=lambda self, *a: ["not", "a", "map"])

    async def go():
        c = Client(App)
        return await c.fails("Mardonel.validateLogin", **login_args("t" * 64))

    assert run(go()) == "Expected dict, got list"


# ------------------------------------------------------------------------------------------------
# Login without user management (the _authenticate_user hook)
# ------------------------------------------------------------------------------------------------

def accept_ann(self, username, password):
    return username == "ann" and password == "pw-ann"


@pytest.mark.parametrize("hook, username, expected", [
    (None, "ann", result(False, False, HOME)),            # default hook refuses everyone
    (accept_ann, "ann", result(True, True, NEXT)),
    (accept_ann, "bob", result(False, False, HOME)),
])
def test_custom_path_asks_the_hook_without_the_gate(fast_bcrypt, mardonel_logs, hook, username, expected):
    extra = {} if hook is None else {"_authenticate_user": hook}
    App = session_app(lambda: memory_backend(with_users=False), name="HookLoginApp", **extra)

    async def go():
        c = Client(App)
        issued = await c.ret("Mardonel.getNewSessionId")
        never_issued = "n" * 10
        got = await c.ret("Mardonel.validateLogin", **login_args(never_issued, username=username))
        status = await c.ret("Mardonel.isLoggedIn", sessionid=never_issued)
        return c, issued, never_issued, got, status

    c, issued, never_issued, got, status = run(go())
    assert got == expected
    assert status["isLoggedIn"] is expected["isPasswordCorrect"]
    assert status["afterLoginUrl"] == expected["afterLoginUrl"]
    session = c.backend.get_session(never_issued)
    assert session is not None
    assert session["user_name"] == (username if expected["isPasswordCorrect"] else None)
    # neither consumed nor marked; no bcrypt, no login lines
    assert c.backend.consume_session_id(issued) is True
    assert variable(c, never_issued, "_corvane_token_validated") is None
    assert fast_bcrypt.checks == 0
    assert mardonel_logs(level="INFO") == []


def test_with_user_management_the_hook_is_never_asked(fast_bcrypt):
    asked = []
    App = session_app(memory_backend, name="UnaskedHookApp",
                      _authenticate_user=lambda self, u, p: asked.append(u) or True)

    async def go():
        c = Client(App)
        return await c.ret("Mardonel.validateLogin", **login_args("q" * 64))

    assert run(go()) == result(False, False, HOME)
    assert asked == []


def test_token_validated_key_is_read_through_the_object(fast_bcrypt):
    App = session_app(memory_backend, name="KeyApp", _TOKEN_VALIDATED_KEY="app_mark")

    async def go():
        c = Client(App)
        add_user(c)
        token = await c.ret("Mardonel.getNewSessionId")
        await c.ret("Mardonel.validateLogin", **login_args(token))
        return variable(c, token, "app_mark"), variable(c, token, "_corvane_token_validated")

    assert run(go()) == (True, None)
