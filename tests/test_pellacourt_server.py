"""The session server without a database as a class: module load, registry entries, the
constructor and what each connection gets, users added in code and from CORVANE_USERS, and the
two login hooks."""
import asyncio
import inspect
import logging
import threading
import uuid

import bcrypt
import pytest

from corvane.error_printing import Tindrel
from corvane.session import Pellacourt as P
from corvane.session.Mardonel import Mardonel
from corvane.session.storage.base import SessionStorageBackend
from corvane.session.storage.memory import InMemorySessionStorage
from corvane.websocket import corvane as boot
from corvane.websocket.corvane import PLUGINS

from apps.session_support import Client, run
from apps.users_support import FastBcrypt, users_app

LOGGER = "corvane.session.Pellacourt"

PELLACOURT_RPCS = [
    ("checkIfUsernameExists", ["username"]),
    ("registerLogin", ["sessionid", "username", "password", "first", "middle", "last", "email", "street", "city",
                       "country"]),
    ("registerLoginShort", ["sessionid", "username", "password", "email"]),
    ("getUserProfile", ["sessionid"]),
    ("updateUserProfile", ["sessionid", "first", "middle", "last", "email", "street", "city", "country", "zip",
                           "line2", "sm_img", "lg_img"]),
    ("resetPassword", ["sessionid", "reset_password_request_code", "new_password", "repeat_password"]),
    ("forgotPassword", ["sessionid", "email"]),
]


class SubStr(str):
    pass


@pytest.fixture(autouse=True)
def fast_bcrypt(monkeypatch):
    monkeypatch.setattr(P, "bcrypt", FastBcrypt())


def connection(cls):
    async def make():
        return Client(cls)
    return run(make())


def records(caplog, level=None):
    return [(r.levelname, r.getMessage()) for r in caplog.records
            if r.name == LOGGER and (level is None or r.levelname == level)]


# ------------------------------------------------------------------------------------------------
# Module and class
# ------------------------------------------------------------------------------------------------

def test_module_binds_its_collaborators_and_loads_mail_and_codes_late():
    assert P.Mardonel is Mardonel and P.InMemorySessionStorage is InMemorySessionStorage
    assert (P.corvane_class, P.corvane_method) == (boot.corvane_class, boot.corvane_method)
    assert P.Tindrel is Tindrel and P.bcrypt.__class__ is FastBcrypt
    assert P.logger is logging.getLogger(LOGGER)
    for late in ("shortuuid", "Email", "_Email"):
        assert not hasattr(P, late)
    assert P.Pellacourt.__bases__ == (Mardonel,)
    assert (P.Pellacourt.__module__, P._UserStore.__module__) == (LOGGER, LOGGER)
    assert P._UserStore.__doc__ == "Thread-safe in-memory user store."
    assert P._UserStore.add_user.__doc__ == "Add or replace a user.  Password is bcrypt-hashed automatically."


def test_seven_rpcs_are_recorded_in_class_order_after_mardonels():
    names = [k for k in PLUGINS if k.split(".")[0] in ("Mardonel", "Pellacourt")]
    assert names[13:] == ["Pellacourt." + name for name, _ in PELLACOURT_RPCS]
    assert all(n.startswith("Mardonel.") for n in names[:13])
    for name, params in PELLACOURT_RPCS:
        func = PLUGINS["Pellacourt." + name]
        assert func.__qualname__ == "Pellacourt." + name
        assert inspect.getfullargspec(func).args == ["self"] + params
        assert not inspect.iscoroutinefunction(func)
    spec = inspect.getfullargspec(P.Pellacourt.add_user)
    assert (spec.args, spec.defaults, spec.varkw) == (
        ["self", "username", "plain_password", "email", "first", "middle", "last"], ("", "", ""), "extra")
    assert inspect.getfullargspec(P.Pellacourt._authenticate_user).args == ["self", "username", "password"]


def test_connection_registers_mardonels_rpcs_then_the_seven_without_login():
    App = boot.corvane_class(require_auth=True)(users_app("GuardedUsersApp"))

    async def go():
        client = Client(App)
        library = await client.ret("getPythonFunctionLibrary")
        answer = await client.ret("Pellacourt.checkIfUsernameExists", username="ann")
        return library, answer

    library, answer = run(go())
    names = list(library)
    assert names[:2] == ["getPythonFunctionLibrary", "getPythonFunctionLibraryHelp"]
    assert [n.split(".")[0] for n in names[2:]] == ["Mardonel"] * 13 + ["Pellacourt"] * 7
    assert [(n, library[n][1:]) for n in names[15:]] == [("Pellacourt." + n, p) for n, p in PELLACOURT_RPCS]
    # the application's require_auth does not reach the session RPCs
    assert answer == {"userAlreadyExists": False, "username": "ann"}


# ------------------------------------------------------------------------------------------------
# Constructor
# ------------------------------------------------------------------------------------------------

def test_each_connection_gets_its_own_store_attached_to_its_own_backend():
    App = users_app(setup=lambda self: self.add_user("ann", "pw", "a@x"))
    one, two = connection(App).conn, connection(App).conn
    for conn in (one, two):
        backend = conn.Haldimer._backend
        assert isinstance(conn._user_store, P._UserStore)
        assert type(backend) is InMemorySessionStorage and backend._user_store is conn._user_store
        assert backend.supports_user_management() is True
        assert backend.get_user_by_username_or_email("A@X")["username"] == "ann"
        assert (conn.user, conn.password, conn.server, conn.port) == (None, None, None, 587)
    assert one._user_store is not two._user_store and one.Haldimer is not two.Haldimer
    one.add_user("bob", "pw", "b@x")
    assert not two._user_store.username_exists("bob")


def test_constructor_builds_store_then_backend_then_the_base_part(monkeypatch):
    events = []

    class Store:
        def __init__(self):
            events.append("store")

    class Backend(InMemorySessionStorage):
        def __init__(self):
            super().__init__()
            events.append("backend")

        def attach_user_store(self, store):
            events.append(("attach", type(store).__name__))
            super().attach_user_store(store)

    real_init = Mardonel.__dict__["__init__"]

    def spy_init(self, *args, **kws):
        events.append(("base", args, sorted(kws)))
        return real_init(self, *args, **kws)

    monkeypatch.setattr(P, "_UserStore", Store)
    monkeypatch.setattr(P, "InMemorySessionStorage", Backend)
    monkeypatch.setattr(Mardonel, "__init__", spy_init)
    conn = connection(users_app("OrderApp")).conn
    # every run of Pellacourt's own constructor: store, backend, attach, then the base constructor
    # with only the backend (the wrapper reaches Mardonel's without arguments first)
    run_of_pellacourt = ["store", "backend", ("attach", "Store"), ("base", (), ["storage_backend"])]
    assert events[:5] == [("base", (), [])] + run_of_pellacourt
    assert events[-4:] == run_of_pellacourt
    assert type(conn.Haldimer._backend) is Backend and type(conn._user_store) is Store


def test_a_global_the_module_lacks_is_a_name_error(monkeypatch):
    # read as Python code reads a module global: the module's dict, then the builtins
    monkeypatch.delattr(P, "_UserStore")
    with pytest.raises(NameError, match="^name '_UserStore' is not defined$"):
        connection(users_app("NoStoreApp"))


def test_constructor_takes_no_arguments():
    App = users_app("ArgsApp", __init__=lambda self: P.Pellacourt.__init__(self, storage_backend=None))
    with pytest.raises(TypeError, match="positional argument|unexpected keyword"):
        connection(App)


def test_users_added_before_the_last_constructor_run_are_lost():
    def __init__(self):
        self.add_user("early", "pw", "e@x")
        P.Pellacourt.__init__(self)
        self.add_user("late", "pw", "l@x")

    store = connection(users_app("LateApp", __init__=__init__)).conn._user_store
    assert (store.username_exists("early"), store.username_exists("late")) == (False, True)


def test_object_that_only_starts_the_server_shares_nothing_with_connections():
    App = users_app("StarterApp")
    starter = connection(App).conn
    starter.add_user("ann", "pw", "a@x")
    assert not connection(App).conn._user_store.username_exists("ann")


# ------------------------------------------------------------------------------------------------
# add_user
# ------------------------------------------------------------------------------------------------

def test_add_user_stores_extra_fields_and_logs_the_quoted_name(caplog):
    conn = connection(users_app()).conn
    caplog.set_level(logging.INFO, logger=LOGGER)
    conn.add_user("o'neil", "pw", "O@X", last="Neil", role="admin", tags=["a"])
    conn.add_user("ann", "pw", "a@x", "Ann")
    rec = conn._user_store.get_by_username_or_email("o@x")
    assert list(rec)[-2:] == ["role", "tags"] and rec["fullname"] == "Neil"
    [first, second] = [r for r in caplog.records if r.name == LOGGER]
    assert (first.levelname, first.msg, first.args) == ("INFO", "User %r added to Pellacourt", ("o'neil",))
    assert first.getMessage() == 'User "o\'neil" added to Pellacourt'
    assert second.getMessage() == "User 'ann' added to Pellacourt"


ADD_PARAMS = ["username", "plain_password", "email", "first", "middle", "last"]


@pytest.mark.parametrize("index", range(6), ids=ADD_PARAMS)
@pytest.mark.parametrize("bad", [None, 1, b"x", SubStr("x")], ids=["none", "int", "bytes", "str-subclass"])
def test_add_user_refuses_values_that_are_not_text(caplog, index, bad):
    conn = connection(users_app()).conn
    caplog.set_level(logging.INFO, logger=LOGGER)
    args = ["ann", "pw", "a@x", "A", "B", "C"]
    args[index] = bad
    with pytest.raises(TypeError) as info:
        conn.add_user(*args)
    assert str(info.value) == "Argument '%s' has incorrect type (expected str, got %s)" % (
        ADD_PARAMS[index], type(bad).__name__)
    assert not conn._user_store.username_exists("ann") and records(caplog) == []


def test_a_failing_store_fails_add_user_before_its_log_line(caplog):
    conn = connection(users_app()).conn
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError, match="^Password is not valid UTF-8 text$"):
        conn.add_user("ann", "lone\udcff", "a@x")
    assert not conn._user_store.username_exists("ann") and records(caplog) == []


# ------------------------------------------------------------------------------------------------
# load_users_from_env
# ------------------------------------------------------------------------------------------------

def loaded(name):
    return [("INFO", "User %r added to Pellacourt" % name), ("INFO", "Loaded user %r from CORVANE_USERS env var"
                                                                      % name)]


def skipped(position, count):
    return [("WARNING", "Skipping malformed CORVANE_USERS entry %d of %d" % (position, count))]


ENV_CASES = [
    # (value, {user: (password, email)}, log lines)
    (None, {}, []),
    ("", {}, []),
    (" \t\n\u2003 ", {}, []),
    ("ann:pw1:ann@x", {"ann": ("pw1", "ann@x")}, loaded("ann")),
    ("ann:pw1:ann@x,,bob:pw2:bob@x", {"ann": ("pw1", "ann@x"), "bob": ("pw2", "bob@x")},
     loaded("ann") + skipped(2, 3) + loaded("bob")),
    ("ann:pw1:ann@x,", {"ann": ("pw1", "ann@x")}, loaded("ann") + skipped(2, 2)),
    ("  ann:pw1:ann@x\t,\n bob:pw2:bob@x ", {"ann": ("pw1", "ann@x"), "bob": ("pw2", "bob@x")},
     loaded("ann") + loaded("bob")),
    ("ann : pw1 : ann@x", {"ann ": (" pw1 ", " ann@x")}, loaded("ann ")),
    ("ann:pa:ss:ann@x", {"ann": ("pa", "ss")}, loaded("ann")),
    ("ann::ann@x", {"ann": ("", "ann@x")}, loaded("ann")),
    ("ann:pw1:", {"ann": ("pw1", "")}, loaded("ann")),
    (" ann:secret ,bob:pw2:bob@x", {"bob": ("pw2", "bob@x")}, skipped(1, 2) + loaded("bob")),
    ("ann", {}, skipped(1, 1)),
    ("ann:pw1:ann@x,ann:pw2:other@x", {"ann": ("pw2", "other@x")}, loaded("ann") + loaded("ann")),
    ("Zoë:päss:ZOË@Ørsted.dk", {"Zoë": ("päss", "ZOË@Ørsted.dk")}, loaded("Zoë")),
]


@pytest.mark.parametrize("value, users, lines", ENV_CASES,
                         ids=["unset", "empty", "white-space", "one", "double-comma", "trailing-comma",
                              "trimmed-entries", "blanks-by-colons", "four-fields", "empty-password",
                              "empty-address", "two-fields", "one-field", "repeated-name", "unicode"])
def test_load_users_from_env(monkeypatch, caplog, value, users, lines):
    if value is None:
        monkeypatch.delenv("CORVANE_USERS", raising=False)
    else:
        monkeypatch.setenv("CORVANE_USERS", value)
    conn = connection(users_app()).conn
    caplog.set_level(logging.INFO, logger=LOGGER)
    conn.load_users_from_env()
    assert records(caplog) == lines
    store = conn._user_store
    assert sorted(store._users) == sorted(users)
    for name, (password, email) in users.items():
        rec = store.get_by_username_or_email(name)
        assert rec["email"] == email and rec["fullname"] == name
        assert bcrypt.checkpw(password.encode(), rec["password"].encode())


# Values with malformed entries, and the field texts of those entries: a skipped entry may be a
# piece of a password (one that held a comma, or lost a colon), so none of its fields may show.
MALFORMED = [
    ("alice:s3cret,tail:alice@example.org", ["alice", "s3cret", "tail", "alice@example.org"], [1, 2]),
    ("lonely-password-text", ["lonely-password-text"], [1]),
    ("ann:pw-ann:ann@x,  bob-name : bob-secret  ,cy:pw-cy:cy@x", ["bob-name", "bob-secret"], [2]),
    (":s3cret-only", ["s3cret-only"], [1]),
    ("pa55-head\t,ann:pw-ann:ann@x", ["pa55-head"], [1]),
    ("Zoë-päss:wörd-teil", ["Zoë-päss", "wörd-teil"], [1]),
    ("dana:pw-dana:dana@x,,", [], [2, 3]),
]


@pytest.mark.parametrize("value, fields, positions", MALFORMED,
                         ids=["split-password", "no-colon", "two-fields-between", "empty-name", "trailing-tab",
                              "unicode", "empty-entries"])
def test_a_skipped_entry_is_logged_by_its_position_only(monkeypatch, caplog, capfd, value, fields, positions):
    monkeypatch.setenv("CORVANE_USERS", value)
    conn = connection(users_app()).conn
    caplog.set_level(logging.DEBUG)
    # the records as a deployment's handler writes them, on stderr
    handler = logging.StreamHandler()
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s: %(message)s %(args)r"))
    logging.getLogger(LOGGER).addHandler(handler)
    try:
        conn.load_users_from_env()
    finally:
        logging.getLogger(LOGGER).removeHandler(handler)
    out, err = capfd.readouterr()
    shown = [out, err, caplog.text] + [repr(r.args) for r in caplog.records] + [r.getMessage() for r in caplog.records]
    for field in fields:
        for text in shown:
            assert field not in text, (field, text)
    count = value.count(",") + 1
    assert [r for r in records(caplog) if r[0] == "WARNING"] == [
        line for p in positions for line in skipped(p, count)]
    assert "Skipping malformed CORVANE_USERS entry %d of %d" % (positions[0], count) in err


def test_environment_is_read_at_each_call(monkeypatch):
    conn = connection(users_app()).conn
    monkeypatch.setenv("CORVANE_USERS", "ann:pw:a@x")
    conn.load_users_from_env()
    monkeypatch.setenv("CORVANE_USERS", "bob:pw:b@x")
    conn.load_users_from_env()
    assert sorted(conn._user_store._users) == ["ann", "bob"]


def test_loading_goes_through_the_objects_add_user(monkeypatch):
    calls = []
    App = users_app("HookedApp", add_user=lambda self, *a, **k: calls.append((a, k)))
    monkeypatch.setenv("CORVANE_USERS", "ann:pw:a@x:extra")
    connection(App).conn.load_users_from_env()
    assert calls == [(("ann", "pw", "a@x"), {})]


def test_a_failing_entry_ends_the_load_and_keeps_earlier_users(monkeypatch, caplog):
    # a password that cannot be encoded as UTF-8 (an undecodable byte of the environment)
    monkeypatch.setenv("CORVANE_USERS", "ann:pw:a@x,bob:\udcff:b@x,cy:pw:c@x")
    conn = connection(users_app()).conn
    caplog.set_level(logging.INFO, logger=LOGGER)
    with pytest.raises(ValueError, match="^Password is not valid UTF-8 text$"):
        conn.load_users_from_env()
    assert sorted(conn._user_store._users) == ["ann"]
    assert records(caplog) == loaded("ann")


# The users of the environment cost one bcrypt hash per entry and process, not one per connection.
# The cache is process-wide, so every test below uses entries of its own.

@pytest.fixture
def salts(monkeypatch):
    counting = FastBcrypt()
    monkeypatch.setattr(P, "bcrypt", counting)
    return counting


def fresh(tag):
    return "%s-%s" % (tag, uuid.uuid4().hex)


def load(value, monkeypatch, App=None):
    monkeypatch.setenv("CORVANE_USERS", value)
    conn = connection(App or users_app()).conn
    conn.load_users_from_env()
    return conn._user_store


def test_each_environment_entry_is_hashed_once_per_process(monkeypatch, salts):
    pw_ann, pw_bob = fresh("ann"), fresh("bob")
    value = "ann:%s:ann@x,bob:%s:bob@x" % (pw_ann, pw_bob)
    stores = [load(value, monkeypatch) for _ in range(3)]
    assert salts.salts == 2
    for store in stores:
        for name, pw in (("ann", pw_ann), ("bob", pw_bob)):
            stored = store.get_by_username_or_email(name)["password"]
            assert bcrypt.checkpw(pw.encode(), stored.encode())
            assert not bcrypt.checkpw(b"wrong", stored.encode())
    assert len({s.get_by_username_or_email("ann")["password"] for s in stores}) == 1


def test_every_entry_of_a_long_value_is_hashed_once_per_process(monkeypatch, salts):
    tag = fresh("many")
    entries = [("u%d" % i, "%s-%d" % (tag, i), "u%d@x" % i) for i in range(1000)]

    def value():
        return ",".join("%s:%s:%s" % e for e in entries)

    load(value(), monkeypatch)
    assert salts.salts == 1000
    second = load(value(), monkeypatch)
    assert salts.salts == 1000
    # one changed entry costs one hash; the others keep theirs
    entries[500] = ("u500", fresh("changed"), "u500@x")
    third = load(value(), monkeypatch)
    assert salts.salts == 1001
    for store, i in [(second, 0), (second, 999), (third, 500), (third, 999)]:
        name, pw, _ = entries[i]
        assert bcrypt.checkpw(pw.encode(), store.get_by_username_or_email(name)["password"].encode())
    assert second.get_by_username_or_email("u999")["password"] == third.get_by_username_or_email("u999")["password"]


@pytest.mark.parametrize("change", ["password", "name", "address"])
def test_a_changed_entry_gets_a_fresh_hash(monkeypatch, salts, change):
    old_pw = fresh("old")
    load("ann:%s:ann@x" % old_pw, monkeypatch)
    entry = {"password": ("ann", fresh("new"), "ann@x"), "name": ("ann2", old_pw, "ann@x"),
             "address": ("ann", old_pw, "other@x")}[change]
    store = load("%s:%s:%s" % entry, monkeypatch)
    assert salts.salts == 2
    stored = store.get_by_username_or_email(entry[0])["password"].encode()
    assert bcrypt.checkpw(entry[1].encode(), stored)
    if change == "password":
        assert not bcrypt.checkpw(old_pw.encode(), stored)


def test_users_added_in_code_are_hashed_each_time(monkeypatch, salts):
    pw = fresh("code")
    App = users_app(setup=lambda self: self.add_user("ann", pw, "ann@x"))
    for _ in range(2):
        connection(App)
    assert salts.salts == 2


def test_an_add_user_that_changes_the_password_is_never_served_the_entrys_hash(monkeypatch, salts):
    pw = fresh("pw")
    load("ann:%s:ann@x" % pw, monkeypatch)
    assert salts.salts == 1

    def add_user(self, username, plain_password, email, **kws):
        P.Pellacourt.add_user(self, username, plain_password.upper(), email, **kws)

    store = load("ann:%s:ann@x" % pw, monkeypatch, users_app("UpperApp", add_user=add_user))
    stored = store.get_by_username_or_email("ann")["password"].encode()
    assert bcrypt.checkpw(pw.upper().encode(), stored) and not bcrypt.checkpw(pw.encode(), stored)
    assert salts.salts == 2


def test_a_refused_entry_is_refused_at_every_load(monkeypatch):
    for _ in range(2):
        monkeypatch.setenv("CORVANE_USERS", "ann:%s\udcff:a@x" % fresh("pw"))
        with pytest.raises(ValueError, match="^Password is not valid UTF-8 text$"):
            connection(users_app()).conn.load_users_from_env()


def test_connections_built_on_other_threads_reuse_the_entrys_hash(monkeypatch, salts):
    pw = fresh("pw")
    monkeypatch.setenv("CORVANE_USERS", "ann:%s:ann@x" % pw)
    App = users_app(setup=lambda self: self.load_users_from_env())
    conns = [connection(App).conn for _ in range(2)]
    results = []

    def build():
        # a connection object built on another thread than the event loop's
        async def make():
            return Client(App)
        results.append(asyncio.run(make()).conn)

    threads = [threading.Thread(target=build) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(results) == 4
    for conn in conns + results:
        assert conn._authenticate_user("ann", pw) is True
    assert salts.salts == 1


# ------------------------------------------------------------------------------------------------
# Hooks
# ------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("identifier, password, change, expected", [
    ("ann", "pw", None, True),
    ("ANN@Site.test", "pw", None, True),
    ("ann", "PW", None, False),
    ("Ann", "pw", None, False),
    ("nobody", "pw", None, False),
    ("ann", "pw", {"password": "not-a-bcrypt-hash"}, False),
    ("ann", "pw", {"password": ""}, False),
    ("ann", "pw", {"password": 12345}, False),
    ("ann", "lone\udcff", None, False),
], ids=["name", "address-other-case", "wrong-password", "name-other-case", "unknown", "not-a-hash", "empty-hash",
        "hash-not-text", "password-not-encodable"])
def test_authenticate_user(identifier, password, change, expected):
    conn = connection(users_app(setup=lambda self: self.add_user("ann", "pw", "ann@site.test"))).conn
    if change:
        conn._user_store.update_profile("ann", **change)
    assert conn._authenticate_user(identifier, password) is expected


@pytest.mark.parametrize("args, name", [((None, "pw"), "username"), (("ann", 5), "password")])
def test_authenticate_user_refuses_values_that_are_not_text(args, name):
    conn = connection(users_app()).conn
    with pytest.raises(TypeError, match="'%s'" % name):
        conn._authenticate_user(*args)


def test_authenticate_user_lets_a_failing_lookup_through():
    conn = connection(users_app()).conn

    class Broken:
        def get_by_username_or_email(self, identifier):
            raise RuntimeError("store down")

    conn._user_store = Broken()
    with pytest.raises(RuntimeError, match="store down"):
        conn._authenticate_user("ann", "pw")


@pytest.mark.parametrize("backend", [None, SessionStorageBackend()], ids=["no-backend", "base-backend"])
def test_user_management_is_always_present(backend):
    conn = connection(users_app()).conn
    assert conn._has_user_management() is True
    conn.Haldimer._backend = backend
    assert conn._has_user_management() is True
