"""Passwords without a UTF-8 form (a lone surrogate: a JSON frame can carry one, an environment
value with an undecodable byte too), at every entry point of both session servers that takes a
password: each refuses it with "Password is not valid UTF-8 text", stores nothing, and neither
the password nor a stored hash nor a reset code shows in any exception (its text, its arguments,
its context and cause), reply, log record or printed traceback."""
import logging
import traceback

import pytest

from corvane.session import Mardonel as M
from corvane.session import Pellacourt as P

from apps.session_support import (Client, backend_factory, collect_connections, memory_backend,  # noqa: F401
                                  quick_hash, run, session_app)
from apps.users_support import FastBcrypt, users_app

NOT_UTF8 = "Password is not valid UTF-8 text"
SECRET = "s3cret-\ud800-pw"
# the environment holds bytes: an undecodable byte comes back as a lone surrogate of U+DC80-U+DCFF
SECRET_ENV = "s3cret-\udcff-pw"
CODE = "reset-code-4711"
MARKERS = ("s3cret", "\ud800", "\\ud800", "\udcff", "\\udcff", CODE)


@pytest.fixture(autouse=True)
def cheap_hashes(monkeypatch):
    monkeypatch.setattr(P, "bcrypt", FastBcrypt())
    monkeypatch.setattr(M, "bcrypt", FastBcrypt())
    monkeypatch.delenv("CORVANE_USERS", raising=False)


def exception_texts(exc):
    """Everything an exception shows: text, representation, arguments and printed traceback, for
    it and every exception on its context and cause chain."""
    texts, seen = [], set()
    while exc is not None and id(exc) not in seen:
        seen.add(id(exc))
        texts += [str(exc), repr(exc), repr(exc.args), "".join(traceback.format_exception(exc))]
        texts += [repr(getattr(exc, name, None)) for name in ("object", "reason")]
        exc = exc.__cause__ or exc.__context__
    return texts


def record_texts(caplog):
    texts = [caplog.text]
    for r in caplog.records:
        texts += [r.getMessage(), repr(r.args)]
        if r.exc_info and r.exc_info[1] is not None:
            texts += exception_texts(r.exc_info[1])
    return texts


def assert_nothing_shown(texts, hashes=()):
    for text in texts:
        for secret in MARKERS + tuple(hashes):
            assert secret not in text, (secret, text)


# ------------------------------------------------------------------------------------------------
# The in-memory session server: a connection with one user "ann" that holds the code CODE
# ------------------------------------------------------------------------------------------------

def with_ann(self):
    self.add_user("ann", "pw-ann", "ann@site.test")
    self._user_store.set_reset_code("ann@site.test", CODE)


UsersApp = users_app("PasswordsUsersApp", setup=with_ann)


def reg(password, username="bob"):
    return dict(sessionid="", username=username, password=password, first="", middle="", last="",
                email=username + "@site.test", street="", city="", country="")


def short(password, username="bob"):
    return dict(sessionid="", username=username, password=password, email=username + "@site.test")


def reset(password):
    return dict(sessionid="", reset_password_request_code=CODE, new_password=password, repeat_password=password)


async def login(c, password):
    token = await c.ret("Mardonel.getNewSessionId")
    return await c.call("Mardonel.validateLogin", sessionid=token, username="ann", password=password,
                        remember=False, currentUrl="", afterLoginUrl="")


def direct(make):
    """A direct call: ("raised", exception) or ("returned", value)."""
    async def go(c):
        try:
            return "returned", make(c.conn)
        except Exception as e:  # the outcome under test
            return "raised", e
    return go


def rpc(name, make_args):
    async def go(c):
        return "reply", await c.call(name, **make_args())
    return go


def from_env(value):
    def load(conn):
        import os
        os.environ["CORVANE_USERS"] = value
        try:
            return conn.load_users_from_env()
        finally:
            del os.environ["CORVANE_USERS"]
    return load


REFUSED = ("raised", ValueError, NOT_UTF8)
FAILED_REGISTRATION = ("reply", "return", {"isUserRegistered": False, "error": NOT_UTF8})
FAILED_RESET = ("reply", "return", {"status": "fail", "message": NOT_UTF8})
ERROR_REPLY = ("reply", "error", NOT_UTF8)

USERS_ENTRY_POINTS = [
    ("add_user", direct(lambda conn: conn.add_user("bob", SECRET, "bob@site.test")), REFUSED),
    ("add_user-names-and-extras", direct(lambda conn: conn.add_user("bob", SECRET, "bob@site.test", first="B",
                                                                    team="x")), REFUSED),
    ("store.add_user", direct(lambda conn: conn._user_store.add_user("bob", SECRET, "bob@site.test")), REFUSED),
    ("store.insert_user", direct(lambda conn: conn._user_store.insert_user("bob", SECRET, "bob@site.test")),
     REFUSED),
    ("load_users_from_env", direct(from_env("cy:pw-cy:cy@site.test,bob:%s:bob@site.test" % SECRET_ENV)), REFUSED),
    ("_authenticate_user", direct(lambda conn: conn._authenticate_user("ann", SECRET)), ("returned", False)),
    ("Pellacourt.registerLogin", rpc("Pellacourt.registerLogin", lambda: reg(SECRET)), FAILED_REGISTRATION),
    ("Pellacourt.registerLoginShort", rpc("Pellacourt.registerLoginShort", lambda: short(SECRET)),
     FAILED_REGISTRATION),
    ("Pellacourt.resetPassword", rpc("Pellacourt.resetPassword", lambda: reset(SECRET)), FAILED_RESET),
    ("Mardonel.validateLogin", lambda c: login_outcome(c), ERROR_REPLY),
    ("Mardonel.registerLogin", rpc("Mardonel.registerLogin", lambda: reg(SECRET)), FAILED_REGISTRATION),
    ("Mardonel.registerLoginShort", rpc("Mardonel.registerLoginShort", lambda: short(SECRET)),
     FAILED_REGISTRATION),
    ("Mardonel.resetPassword", rpc("Mardonel.resetPassword", lambda: reset(SECRET)), FAILED_RESET),
]


async def login_outcome(c):
    return "reply", await login(c, SECRET)


def check_outcome(outcome, expected):
    kind = expected[0]
    assert outcome[0] == kind, outcome
    if kind == "raised":
        exc = outcome[1]
        assert type(exc) is expected[1] and exc.args == (expected[2],)
        assert exc.__context__ is None and exc.__cause__ is None
        return exception_texts(exc)
    if kind == "returned":
        assert outcome[1] == expected[1]
        return [repr(outcome[1])]
    msg = outcome[1]
    if expected[1] == "error":
        assert msg.get("error") == expected[2] and "return" not in msg, msg
    else:
        got = msg["return"]
        assert {k: got.get(k) for k in expected[2]} == expected[2], msg
    return [repr(msg)]


@pytest.mark.parametrize("name, act, expected", USERS_ENTRY_POINTS, ids=[e[0] for e in USERS_ENTRY_POINTS])
def test_in_memory_server_refuses_a_password_without_utf8_form(caplog, capfd, name, act, expected):
    caplog.set_level(logging.DEBUG)

    async def go():
        c = Client(UsersApp)
        ann_hash = c.conn._user_store.get_by_username_or_email("ann")["password"]
        return c, ann_hash, await act(c)

    c, ann_hash, outcome = run(go())
    texts = check_outcome(outcome, expected)
    store = c.conn._user_store
    # nothing stored, nothing used up: bob does not exist, ann keeps her password and her code
    assert not store.username_exists("bob")
    assert store.get_by_username_or_email("ann")["password"] == ann_hash
    assert store.get_by_reset_code(CODE)["username"] == "ann"
    if name == "load_users_from_env":
        assert store.username_exists("cy")  # the entries before the refused one stay loaded
    out, err = capfd.readouterr()
    assert_nothing_shown(texts + record_texts(caplog) + [out, err], hashes=[ann_hash])


# ------------------------------------------------------------------------------------------------
# The session server over its storage backends (in memory with users, MySQL)
# ------------------------------------------------------------------------------------------------

MARDONEL_ENTRY_POINTS = [
    ("validateLogin", lambda c: login_outcome(c), ERROR_REPLY),
    ("registerLogin", rpc("Mardonel.registerLogin", lambda: reg(SECRET)), FAILED_REGISTRATION),
    ("registerLoginShort", rpc("Mardonel.registerLoginShort", lambda: short(SECRET)), FAILED_REGISTRATION),
    ("resetPassword", rpc("Mardonel.resetPassword", lambda: reset(SECRET)), FAILED_RESET),
]


@pytest.mark.parametrize("name, act, expected", MARDONEL_ENTRY_POINTS, ids=[e[0] for e in MARDONEL_ENTRY_POINTS])
def test_session_server_refuses_a_password_without_utf8_form(backend_factory, caplog, capfd, name, act, expected):
    caplog.set_level(logging.DEBUG)
    App = session_app(backend_factory, name="PasswordsSessionApp")
    ann_hash = quick_hash("pw-ann")

    async def go():
        c = Client(App)
        c.backend.create_user("ann", ann_hash, "ann@site.test")
        c.backend.set_user_reset_code("ann@site.test", CODE)
        return c, await act(c)

    c, outcome = run(go())
    texts = check_outcome(outcome, expected)
    assert c.backend.get_user_by_username_or_email("bob") is None
    assert c.backend.get_user_by_username_or_email("ann")["password"] == ann_hash
    assert c.backend.get_user_by_reset_code(CODE)["username"] == "ann"
    out, err = capfd.readouterr()
    assert_nothing_shown(texts + record_texts(caplog) + [out, err], hashes=[ann_hash])


def test_login_refuses_before_the_applications_hook_and_keeps_the_token(caplog):
    """Without user management the hook decides; it never sees a password it could not encode,
    and the refused call leaves the session unstarted and logged out."""
    seen = []

    def _authenticate_user(self, username, password):
        seen.append(password)
        return password.encode() == b"pw"

    App = session_app(lambda: memory_backend(with_users=False), name="HookApp",
                      _authenticate_user=_authenticate_user)

    async def go():
        c = Client(App)
        token = await c.ret("Mardonel.getNewSessionId")
        bad = await c.call("Mardonel.validateLogin", sessionid=token, username="demo", password=SECRET,
                           remember=False, currentUrl="", afterLoginUrl="")
        good = await c.ret("Mardonel.validateLogin", sessionid=token, username="demo", password="pw",
                           remember=False, currentUrl="", afterLoginUrl="")
        return bad, good

    bad, good = run(go())
    assert bad["error"] == NOT_UTF8 and good["isPasswordCorrect"] is True
    assert seen == ["pw"]
    assert_nothing_shown(record_texts(caplog) + [repr(bad)])


def test_refusal_inside_an_except_block_chains_nothing():
    """Raised while the caller handles another exception, the refusal still carries no context."""
    conn = run(_client()).conn
    try:
        raise KeyError(SECRET)
    except KeyError:
        with pytest.raises(ValueError) as info:
            conn.add_user("bob", SECRET, "bob@site.test")
    assert info.value.__context__ is None and info.value.__cause__ is None


async def _client():
    return Client(UsersApp)


@pytest.mark.parametrize("password", ["", "plain", "Zoë-päss", "\u00ff" * 3, "😀-emoji", "\U0010ffff"])
def test_every_text_with_a_utf8_form_is_hashed_and_checked(password):
    conn = run(_client()).conn
    conn.add_user("bob", password, "bob@site.test")
    assert conn._authenticate_user("bob", password) is True
    assert conn._authenticate_user("bob", password + "x") is False


def test_a_stored_hash_without_utf8_form_is_a_refusal_that_shows_no_hash(caplog):
    """An application may set a user's stored hash itself (an extra field "password"); one that
    cannot be encoded is refused by the check like any value that is not a hash."""
    bad_hash = "$2b$04$" + "s3cret\udcff" * 5

    async def go():
        c = Client(UsersApp)
        c.conn.add_user("bob", "pw-bob", "bob@site.test", password=bad_hash)
        token = await c.ret("Mardonel.getNewSessionId")
        reply = await c.call("Mardonel.validateLogin", sessionid=token, username="bob", password="pw-bob",
                             remember=False, currentUrl="", afterLoginUrl="")
        return c, reply

    c, reply = run(go())
    assert c.conn._authenticate_user("bob", "pw-bob") is False
    assert "return" not in reply and reply["error"]
    assert_nothing_shown(record_texts(caplog) + [repr(reply)])
