"""The storage backend interface and the in-memory backend: tokens, sessions, variables, users."""
import datetime
import inspect
import re
import threading

import bcrypt
import pytest

from corvane.session.storage.base import SessionStorageBackend
from corvane.session.storage.memory import InMemorySessionStorage

TOKEN = "a" * 64
OTHER = "b" * 64

SESSION_KEYS = ["cookie_id", "expiry_time", "host", "host_type", "id", "is_closed", "is_loggedIn", "port",
                "update_time", "user_name"]
USER_KEYS = ["address_id", "email", "first", "fullname", "id", "last", "lg_img", "middle", "password", "sm_img",
             "username"]
RESET_KEYS = ["address_id", "email", "first", "fullname", "id", "last", "lg_img", "middle", "password",
              "reset_password_request_code", "sm_img", "username"]
PROFILE_KEYS = ["id", "username", "email", "fullname", "first", "middle", "last", "street", "city", "country",
                "zip", "line2", "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"]
UPDATE_KEYS = ["username", "email", "fullname", "first", "middle", "last", "street", "city", "country", "zip",
               "line2", "sm_img", "lg_img"]


class FakeUserStore:
    """A small user store with the in-memory session server's store methods: records by user
    name, an index of lower-cased addresses, reset codes; answers copies. Hashes are fake."""

    def __init__(self):
        self._lock = threading.RLock()
        self._users = {}
        self._email_index = {}
        self._reset_codes = {}
        self.calls = []

    def add_user(self, username, plain_password, email, first="", middle="", last="", **extra):
        self.calls.append(("add_user", username))
        fullname = " ".join(p for p in (first, middle, last) if p) or username
        with self._lock:
            rec = {"username": username, "password": "hash:" + plain_password, "email": email,
                   "fullname": fullname, "first": first, "middle": middle, "last": last}
            rec.update(extra)
            self._users[username] = rec
            self._email_index[email.lower()] = username

    def get_by_username_or_email(self, identifier):
        self.calls.append(("get_by_username_or_email", identifier))
        with self._lock:
            if identifier in self._users:
                return dict(self._users[identifier])
            name = self._email_index.get(identifier.lower())
            return dict(self._users[name]) if name in self._users else None

    def get_by_reset_code(self, code):
        with self._lock:
            name = self._reset_codes.get(code)
            return dict(self._users[name]) if name in self._users else None

    def set_reset_code(self, email, code):
        with self._lock:
            name = self._email_index.get(email.lower())
            if not name:
                return
            self._reset_codes = {c: u for c, u in self._reset_codes.items() if u != name}
            self._reset_codes[code] = name

    def update_password(self, reset_code, hashed_password):
        with self._lock:
            name = self._reset_codes.pop(reset_code, None)
            if name in self._users:
                self._users[name]["password"] = hashed_password

    def update_profile(self, username, **fields):
        self.calls.append(("update_profile", username, tuple(fields)))
        with self._lock:
            if username not in self._users:
                raise LookupError(f"User {username!r} not found")
            self._users[username].update(fields)
            if "email" in fields:
                self._email_index[fields["email"].lower()] = username

    def username_exists(self, username):
        with self._lock:
            return username in self._users

    def email_exists(self, email):
        with self._lock:
            return email.lower() in self._email_index


@pytest.fixture
def mem():
    return InMemorySessionStorage()


@pytest.fixture
def store():
    return FakeUserStore()


@pytest.fixture
def users(mem, store):
    mem.attach_user_store(store)
    return mem


# ---------------------------------------------------------------- the interface

# every contract operation, called as its callers call it (keywords where they pass keywords)
CONTRACT_CALLS = [
    ("generate_session_id", (), {}),
    ("consume_session_id", (TOKEN,), {}),
    ("start_session", (TOKEN, None, "h", "tcp", "1"), {}),
    ("update_expiry", (TOKEN, None), {}),
    ("update_username", (TOKEN, "u"), {}),
    ("update_ip_address", (TOKEN, "tcp", "h", "1"), {}),
    ("mark_logged_in", (TOKEN,), {}),
    ("mark_logged_out", (TOKEN,), {}),
    ("mark_opened", (TOKEN,), {}),
    ("mark_closed", (TOKEN,), {}),
    ("get_session", (TOKEN,), {}),
    ("set_variable", ("1", "k", 1), {}),
    ("get_variable", ("1", "k"), {}),
    ("get_user_by_username_or_email", ("u",), {}),
    ("get_user_by_reset_code", ("c",), {}),
    ("create_user", ("u", "h", "e"), dict(first="f", middle="m", last="l", street="s", city="c", country="x")),
    ("update_user_password_by_reset_code", ("c", "h"), {}),
    ("set_user_reset_code", ("e", "c"), {}),
    ("get_user_profile", ("u",), {}),
    ("update_user_profile", ("u",), dict(first="f", middle="m", last="l", email="e", street="s", city="c",
                                         country="x", zip_code="z", line2="l2", sm_img="i", lg_img="j")),
]


@pytest.mark.parametrize("name,args,kwargs", CONTRACT_CALLS, ids=[c[0] for c in CONTRACT_CALLS])
def test_base_operations_are_not_implemented(name, args, kwargs):
    backend = SessionStorageBackend()
    with pytest.raises(NotImplementedError, match=name):
        getattr(backend, name)(*args, **kwargs)


def test_base_holds_no_state_and_answers_no_user_management():
    class Skips(SessionStorageBackend):
        def __init__(self):  # never runs the base constructor
            pass

    assert SessionStorageBackend().__dict__ == {}
    assert Skips().supports_user_management() is False
    assert SessionStorageBackend.__module__ == "corvane.session.storage.base"


@pytest.mark.parametrize("name,args,kwargs", CONTRACT_CALLS, ids=[c[0] for c in CONTRACT_CALLS])
def test_memory_backend_defines_every_operation(users, name, args, kwargs):
    assert getattr(InMemorySessionStorage, name) is not getattr(SessionStorageBackend, name)
    if name == "update_user_profile":
        users.create_user("u", "h", "e")
    getattr(users, name)(*args, **kwargs)  # binds and runs with the callers' argument shapes


def test_memory_backend_is_a_backend_built_without_arguments():
    assert issubclass(InMemorySessionStorage, SessionStorageBackend)
    assert InMemorySessionStorage.__module__ == "corvane.session.storage.memory"
    with pytest.raises(TypeError):
        InMemorySessionStorage({})


# ---------------------------------------------------------------- tokens

def test_tokens_are_64_hex_characters_consumed_exactly_once(mem):
    tokens = [mem.generate_session_id() for _ in range(50)]
    assert len(set(tokens)) == 50
    assert all(re.fullmatch(r"[0-9a-f]{64}", t) for t in tokens)
    assert [mem.consume_session_id(t) for t in tokens] == [True] * 50
    assert [mem.consume_session_id(t) for t in tokens] == [False] * 50


@pytest.mark.parametrize("token", [TOKEN, "", "abc", "A" * 64], ids=["64-chars", "empty", "short", "upper"])
def test_never_issued_tokens_are_not_consumed(mem, token):
    mem.generate_session_id()
    assert mem.consume_session_id(token) is False


def test_token_does_not_depend_on_a_session(mem):
    t = mem.generate_session_id()
    mem.start_session(t, None, "h", "tcp", "1")  # any text starts a session, issued or not
    assert mem.consume_session_id(t) is True
    assert mem.start_session(OTHER, None, None, None, None) == "2"


def test_concurrent_threads_consume_every_token_exactly_once(mem):
    n_threads, per_thread = 8, 200
    issued = [[] for _ in range(n_threads)]
    wins = [[] for _ in range(n_threads)]
    barrier = threading.Barrier(n_threads)

    def issue(i):
        barrier.wait(timeout=10)
        issued[i].extend(mem.generate_session_id() for _ in range(per_thread))

    def consume(i, all_tokens):
        barrier.wait(timeout=10)
        # every thread tries every token, each starting at another place
        order = all_tokens[i::n_threads] + all_tokens
        wins[i].extend(t for t in order if mem.consume_session_id(t))

    def run(target, *extra):
        threads = [threading.Thread(target=target, args=(i, *extra)) for i in range(n_threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        assert not any(t.is_alive() for t in threads)

    run(issue)
    all_tokens = [t for chunk in issued for t in chunk]
    assert len(set(all_tokens)) == n_threads * per_thread
    run(consume, all_tokens)
    consumed = [t for chunk in wins for t in chunk]
    assert sorted(consumed) == sorted(all_tokens)


def test_concurrent_first_starts_of_one_token_make_one_session(mem):
    results = []
    barrier = threading.Barrier(8)

    def start():
        barrier.wait(timeout=10)
        results.append(mem.start_session(TOKEN, None, "h", "tcp", "1"))

    threads = [threading.Thread(target=start) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=10)
    assert results == ["1"] * 8
    assert mem.start_session(OTHER, None, None, None, None) == "2"


# ---------------------------------------------------------------- sessions

def test_new_session_record(mem):
    expiry = datetime.datetime(2031, 1, 2, 3, 4, 5)
    assert mem.start_session(TOKEN, expiry, "10.0.0.1", "tcp", "4242") == "1"
    assert mem.start_session(OTHER, None, None, None, None) == "2"
    rec = mem.get_session(TOKEN)
    assert list(rec) == SESSION_KEYS
    assert rec == {"cookie_id": TOKEN, "expiry_time": expiry, "host": "10.0.0.1", "host_type": "tcp", "id": 1,
                   "is_closed": 0, "is_loggedIn": 0, "port": "4242", "update_time": None, "user_name": None}
    assert mem.get_session("c" * 64) is None


def test_resume_keeps_login_and_user_and_replaces_peer(mem):
    db_id = mem.start_session(TOKEN, None, "h1", "tcp", "1")
    mem.mark_logged_in(TOKEN)
    mem.update_username(TOKEN, "mara")
    mem.mark_closed(TOKEN)
    later = datetime.datetime(2035, 5, 5)
    assert mem.start_session(TOKEN, later, "h2", "unix", "2") == db_id
    rec = mem.get_session(TOKEN)
    assert (rec["is_loggedIn"], rec["user_name"], rec["is_closed"]) == (1, "mara", 0)
    assert (rec["expiry_time"], rec["host"], rec["host_type"], rec["port"]) == (later, "h2", "unix", "2")
    assert isinstance(rec["update_time"], datetime.datetime)


@pytest.mark.parametrize("op,args,key,value", [
    ("mark_logged_in", (), "is_loggedIn", 1),
    ("mark_logged_out", (), "is_loggedIn", 0),
    ("mark_closed", (), "is_closed", 1),
    ("mark_opened", (), "is_closed", 0),
    ("update_username", ("mara",), "user_name", "mara"),
    ("update_expiry", (datetime.datetime(2040, 1, 1),), "expiry_time", datetime.datetime(2040, 1, 1)),
    ("update_expiry", (None,), "expiry_time", None),
    ("update_ip_address", ("unix", "sock", None), "host", "sock"),
])
def test_updates_and_marks(mem, op, args, key, value):
    mem.start_session(TOKEN, datetime.datetime(2030, 1, 1), "h", "tcp", "1")
    mem.mark_logged_in(TOKEN)
    mem.mark_closed(TOKEN)
    before = datetime.datetime.now().replace(microsecond=0)
    getattr(mem, op)(TOKEN, *args)
    rec = mem.get_session(TOKEN)
    assert rec[key] == value
    assert rec["update_time"] >= before
    # the other session is untouched
    mem.start_session(OTHER, None, None, None, None)
    assert mem.get_session(OTHER)["update_time"] is None


@pytest.mark.parametrize("op,args", [
    ("mark_logged_in", ()), ("mark_logged_out", ()), ("mark_opened", ()), ("mark_closed", ()),
    ("update_username", ("u",)), ("update_expiry", (None,)), ("update_ip_address", ("tcp", "h", "1")),
])
def test_updates_of_an_unknown_token_change_nothing(mem, op, args):
    assert getattr(mem, op)(TOKEN, *args) is None
    assert mem.get_session(TOKEN) is None
    assert mem.start_session(TOKEN, None, None, None, None) == "1"
    assert mem.get_session(TOKEN)["is_loggedIn"] == 0


@pytest.mark.parametrize("op,args,bad", [
    ("consume_session_id", (None,), "session_id"),
    ("get_session", (b"x" * 64,), "session_id"),
    ("start_session", (TOKEN, None, "h", "tcp", 4242), "peer_port"),
    ("start_session", (None, None, "h", "tcp", "1"), "session_id"),
    ("update_username", (TOKEN, None), "username"),
    ("update_ip_address", (TOKEN, 1, "h", "1"), "host_type"),
    ("mark_closed", (type("S", (str,), {})(TOKEN),), "session_id"),
    ("set_variable", (1, "k", 1), "db_session_id"),
    ("get_variable", ("1", None), "key"),
])
def test_declared_texts_are_checked(mem, op, args, bad):
    mem.start_session(TOKEN, None, None, None, None)
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected str, got "):
        getattr(mem, op)(*args)
    assert mem.get_session(TOKEN)["user_name"] is None


def test_session_answers_are_copies(mem):
    mem.start_session(TOKEN, None, "h", "tcp", "1")
    rec = mem.get_session(TOKEN)
    rec["is_loggedIn"] = 1
    rec.clear()
    assert mem.get_session(TOKEN)["is_loggedIn"] == 0
    assert mem.get_session(TOKEN) is not mem.get_session(TOKEN)


# ---------------------------------------------------------------- variables

@pytest.mark.parametrize("value", [
    None, True, 0, 2**80, 1.5, float("inf"), "text", b"\x00bytes", (1, "two"), [1, [2]], {"a": {"b": [1]}},
    {1: "int key"}, datetime.datetime(2030, 1, 2, 3, 4, 5), {1, 2},
], ids=repr)
def test_variables_are_kept_as_given(mem, value):
    mem.set_variable("1", "k", value)
    got = mem.get_variable("1", "k")
    assert got == value and type(got) is type(value)


def test_variables_are_per_session_and_key(mem):
    mem.set_variable("1", "k", "one")
    mem.set_variable("2", "k", "two")
    mem.set_variable("1", "other", "x")
    mem.set_variable("1", "k", "replaced")
    assert (mem.get_variable("1", "k"), mem.get_variable("2", "k")) == ("replaced", "two")
    assert mem.get_variable("1", "never set") is None
    assert mem.get_variable("3", "k") is None


def test_variables_are_copied_in_and_out(mem):
    given = {"list": [1, 2]}
    mem.set_variable("1", "k", given)
    given["list"].append("changed by the caller")
    answer = mem.get_variable("1", "k")
    answer["list"].append("changed by a reader")
    assert mem.get_variable("1", "k") == {"list": [1, 2]}


def test_a_value_that_cannot_be_copied_is_kept_as_it_is(mem):
    lock = threading.Lock()
    mem.set_variable("1", "k", lock)
    assert mem.get_variable("1", "k") is lock


# ---------------------------------------------------------------- users without a store

@pytest.mark.parametrize("op,args", [
    ("get_user_by_username_or_email", ("mara",)),
    ("get_user_by_reset_code", ("code",)),
    ("get_user_profile", ("mara",)),
])
def test_without_a_store_lookups_find_nobody(mem, op, args):
    assert mem.supports_user_management() is False
    assert getattr(mem, op)(*args) is None


@pytest.mark.parametrize("op,args", [
    ("create_user", ("mara", "hash", "m@x.org")),
    ("set_user_reset_code", ("m@x.org", "code")),
    ("update_user_password_by_reset_code", ("code", "hash")),
    ("update_user_profile", ("mara",)),
])
def test_without_a_store_writes_are_not_implemented(mem, op, args):
    with pytest.raises(NotImplementedError, match="attach_user_store"):
        getattr(mem, op)(*args)


# ---------------------------------------------------------------- users through the attached store

def test_attaching_a_store_turns_user_management_on(mem, store):
    assert mem.attach_user_store(store) is None
    assert mem.supports_user_management() is True
    mem.attach_user_store(None)
    assert mem.supports_user_management() is False


def test_created_user_is_found_by_name_and_address_with_its_hash(users, store):
    assert users.create_user("mara", "$2b$hash", "Mara@X.org", first="Mara", last="Ost") == "1"
    assert users.create_user("olek", "$2b$other", "o@x.org") == "2"
    rec = users.get_user_by_username_or_email("mara")
    assert list(rec) == USER_KEYS
    assert rec["password"] == "$2b$hash"  # the caller's hash, not one the store made
    assert (rec["id"], rec["username"], rec["email"], rec["fullname"]) == (1, "mara", "Mara@X.org", "Mara Ost")
    assert users.get_user_by_username_or_email("mara@x.org") == rec
    assert users.get_user_by_username_or_email("nobody") is None
    assert store.get_by_username_or_email("mara")["password"] == "$2b$hash"


def test_login_path_checks_the_password_against_the_record(users):
    hashed = bcrypt.hashpw(b"s3cret", bcrypt.gensalt(rounds=4)).decode()
    users.create_user("mara", hashed, "m@x.org")
    stored = users.get_user_by_username_or_email("m@x.org")["password"]
    assert bcrypt.checkpw(b"s3cret", stored.encode())
    assert not bcrypt.checkpw(b"wrong", stored.encode())


@pytest.mark.parametrize("names,fullname", [
    ((None, None, None), ""),
    (("Mara", None, "Ost"), "Mara Ost"),
    (("Mara", "", "Ost"), "Mara Ost"),
    ((" ", None, "Ost"), "  Ost"),
    (("A", "B", "C"), "A B C"),
])
def test_create_user_full_name(users, names, fullname):
    first, middle, last = names
    users.create_user("mara", "h", "m@x.org", first=first, middle=middle, last=last)
    assert users.get_user_by_username_or_email("mara")["fullname"] == fullname


def test_users_added_to_the_store_directly_get_stable_ids(users, store):
    store.add_user("zoe", "pw", "z@x.org")
    store.add_user("yan", "pw", "y@x.org")
    zoe = users.get_user_by_username_or_email("zoe")
    assert zoe["password"] == "hash:pw"
    yan_id = users.get_user_by_username_or_email("y@x.org")["id"]
    assert zoe["id"] != yan_id
    assert users.get_user_by_username_or_email("zoe")["id"] == zoe["id"]
    assert users.get_user_profile("zoe")["id"] == zoe["id"]
    assert users.create_user("new", "h", "n@x.org") not in (str(zoe["id"]), str(yan_id))


def test_profile_has_no_password_and_the_name_asked_for(users):
    users.create_user("mara", "h", "m@x.org", first="Mara", street="Main 1", city="Oslo")
    prof = users.get_user_profile("mara")
    assert list(prof) == PROFILE_KEYS
    assert "password" not in prof
    assert (prof["username"], prof["first"], prof["street"], prof["city"]) == ("mara", "Mara", "Main 1", "Oslo")
    assert (prof["country"], prof["zip"], prof["line2"]) == (None, None, None)
    assert prof["active"] == 1 and isinstance(prof["create_time"], datetime.datetime)
    assert prof["id"] == users.get_user_by_username_or_email("mara")["id"]
    # a user signed in with the address finds the same profile
    assert users.get_user_profile("m@x.org")["id"] == prof["id"]
    assert users.get_user_profile("nobody") is None


def test_user_without_address_has_none_address_fields(users):
    users.create_user("mara", "h", "m@x.org", street="", city=None)
    prof = users.get_user_profile("mara")
    assert [prof[k] for k in ("street", "city", "country", "zip", "line2")] == [None] * 5


def test_user_answers_are_copies(users):
    users.create_user("mara", "h", "m@x.org")
    for answer in (users.get_user_by_username_or_email("mara"), users.get_user_profile("mara")):
        answer["email"] = "changed"
        answer.pop("password", None)
    assert users.get_user_by_username_or_email("mara")["password"] == "h"
    assert users.get_user_profile("mara")["email"] == "m@x.org"


def test_reset_code_flow(users):
    users.create_user("mara", "old", "Mara@x.org")
    users.set_user_reset_code("nobody@x.org", "lost")  # unknown address: nothing, no error
    assert users.get_user_by_reset_code("lost") is None
    users.set_user_reset_code("mara@X.org", "c1")
    users.set_user_reset_code("Mara@x.org", "c2")  # replaces the first code
    assert users.get_user_by_reset_code("c1") is None
    rec = users.get_user_by_reset_code("c2")
    assert list(rec) == RESET_KEYS
    assert (rec["username"], rec["reset_password_request_code"], rec["password"]) == ("mara", "c2", "old")
    assert users.update_user_password_by_reset_code("c2", "new") is None
    assert users.get_user_by_username_or_email("mara")["password"] == "new"
    assert users.get_user_by_reset_code("c2") is None
    users.update_user_password_by_reset_code("c2", "again")  # used up: changes nothing
    assert users.get_user_by_username_or_email("mara")["password"] == "new"


def test_update_profile_writes_the_store_and_answers_the_fields(users, store):
    users.create_user("mara", "h", "m@x.org", first="Mara")
    result = users.update_user_profile("mara", first="Ma", middle=None, last="Ost", email="new@x.org",
                                       street="Main 1", city="Oslo", country="NO", zip_code="0150", line2="b",
                                       sm_img="s.png", lg_img="l.png")
    assert list(result) == UPDATE_KEYS
    assert result == {"username": "mara", "email": "new@x.org", "fullname": "Ma Ost", "first": "Ma",
                      "middle": None, "last": "Ost", "street": "Main 1", "city": "Oslo", "country": "NO",
                      "zip": "0150", "line2": "b", "sm_img": "s.png", "lg_img": "l.png"}
    prof = users.get_user_profile("mara")
    assert {k: prof[k] for k in UPDATE_KEYS} == result
    assert users.get_user_by_username_or_email("NEW@x.org")["username"] == "mara"
    assert users.get_user_by_username_or_email("mara")["password"] == "h"


@pytest.mark.parametrize("has_address,given,written", [
    # without an address, zip and line2 alone are written nowhere
    (False, dict(zip_code="0150", line2="b"), {"street": None, "zip": None, "line2": None}),
    (False, dict(country="NO", zip_code="0150"), {"country": "NO", "zip": "0150", "street": None}),
    # with an address, every address field is replaced, absent ones cleared
    (True, dict(), {"street": None, "city": None, "country": None, "zip": None, "line2": None}),
    (True, dict(line2="b"), {"street": None, "line2": "b"}),
])
def test_update_profile_address_part(users, has_address, given, written):
    users.create_user("mara", "h", "m@x.org", street="Main 1" if has_address else None)
    users.update_user_profile("mara", **given)
    prof = users.get_user_profile("mara")
    assert {k: prof[k] for k in written} == written


def test_update_profile_without_email_keeps_the_login_address(users):
    users.create_user("mara", "h", "m@x.org", first="Mara")
    result = users.update_user_profile("mara")
    assert result["email"] is None and result["fullname"] == ""
    prof = users.get_user_profile("mara")
    assert (prof["first"], prof["fullname"], prof["email"]) == (None, "", "m@x.org")
    assert users.get_user_by_username_or_email("m@x.org")["username"] == "mara"


def test_update_profile_of_an_unknown_user(users, store):
    with pytest.raises(LookupError, match=r"^User 'xyz' not found$"):
        users.update_user_profile("xyz", first="X")
    assert store.username_exists("xyz") is False


@pytest.mark.parametrize("op,args,kwargs,bad", [
    ("create_user", (None, "h", "e"), {}, "username"),
    ("create_user", ("u", "h", None), {}, "email"),
    ("create_user", ("u", "h", "e"), dict(city=5), "city"),
    ("set_user_reset_code", (None, "c"), {}, "email"),
    ("update_user_password_by_reset_code", ("c", b"h"), {}, "hashed_password"),
    ("update_user_profile", ("u",), dict(zip_code=1234), "zip_code"),
    ("get_user_profile", (None,), {}, "username"),
    ("get_user_by_username_or_email", (1,), {}, "username_or_email"),
])
def test_user_operations_check_declared_texts(users, store, op, args, kwargs, bad):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type"):
        getattr(users, op)(*args, **kwargs)
    assert store.calls == []


def test_store_methods_are_looked_up_when_each_call_runs(users, store):
    users.create_user("mara", "h", "m@x.org")
    seen = []
    original = store.get_by_username_or_email
    store.get_by_username_or_email = lambda ident: seen.append(ident) or original(ident)
    assert users.get_user_by_username_or_email("mara")["username"] == "mara"
    assert users.get_user_profile("mara")["username"] == "mara"
    assert seen == ["mara", "mara"]

    other = FakeUserStore()
    users.attach_user_store(other)
    assert users.get_user_by_username_or_email("mara") is None


def test_store_failures_reach_the_caller(users, store):
    def broken(*args, **kwargs):
        raise RuntimeError("store broke")

    store.add_user = broken
    with pytest.raises(RuntimeError, match="store broke"):
        users.create_user("mara", "h", "m@x.org")


def test_contract_signatures_match_the_base():
    for name, *_ in CONTRACT_CALLS + [("supports_user_management",)]:
        assert inspect.signature(getattr(InMemorySessionStorage, name)) == \
            inspect.signature(getattr(SessionStorageBackend, name)), name


def test_the_session_servers_own_user_store_serves_every_user_operation():
    """The same operations over the store the in-memory session server attaches."""
    from corvane.session.Pellacourt import _UserStore

    store = _UserStore()
    mem = InMemorySessionStorage()
    mem.attach_user_store(store)
    hashed = bcrypt.hashpw(b"s3cret", bcrypt.gensalt(rounds=4)).decode()
    store.add_user("env", "pw", "env@x.org")  # a user the server added from code
    assert mem.create_user("mara", hashed, "Mara@X.org", first="Mara", last="Ost", street="Main 1") == "1"

    rec = mem.get_user_by_username_or_email("mara@x.org")
    assert list(rec) == USER_KEYS and rec["password"] == hashed and rec["fullname"] == "Mara Ost"
    assert bcrypt.checkpw(b"s3cret", rec["password"].encode())
    assert mem.get_user_by_username_or_email("env")["id"] == 2  # ids are given when first seen
    prof = mem.get_user_profile("mara")
    assert list(prof) == PROFILE_KEYS and (prof["id"], prof["street"], prof["active"]) == (1, "Main 1", 1)
    assert not any(v == hashed for v in prof.values())

    result = mem.update_user_profile("Mara@X.org", first="Ma", email="new@x.org", city="Oslo")
    assert list(result) == UPDATE_KEYS and result["username"] == "Mara@X.org"
    assert store.get_by_username_or_email("NEW@x.org")["first"] == "Ma"
    assert store.email_exists("mara@x.org") is False and store.get_by_username_or_email("mara")["city"] == "Oslo"

    mem.set_user_reset_code("new@X.org", "code")
    assert mem.get_user_by_reset_code("code")["reset_password_request_code"] == "code"
    mem.update_user_password_by_reset_code("code", "$2b$new")
    assert mem.get_user_by_reset_code("code") is None
    assert mem.get_user_by_username_or_email("mara")["password"] == "$2b$new"
    with pytest.raises(LookupError, match=r"^User 'nobody' not found$"):
        mem.update_user_profile("nobody", first="X")


def test_create_user_never_replaces_a_user_of_the_same_name():
    """The store's add_user replaces a user of the same name; a new account must not. Two
    registrations of one name racing on one store: one user is created, the other call fails,
    and the stored hash is the winner's."""
    import threading

    from corvane.session.Pellacourt import _UserStore

    store = _UserStore()
    mem = InMemorySessionStorage()
    mem.attach_user_store(store)
    mem.create_user("ann", "$2b$first", "ann@x.org")
    with pytest.raises(LookupError, match=r"^User already exists$"):
        mem.create_user("ann", "$2b$second", "other@x.org")
    assert mem.get_user_by_username_or_email("ann")["password"] == "$2b$first"

    start = threading.Barrier(2)
    outcomes = []

    def register(hashed):
        start.wait()
        try:
            mem.create_user("bea", hashed, hashed[4:] + "@x.org")
            outcomes.append(hashed)
        except LookupError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=register, args=(h,)) for h in ("$2b$one", "$2b$two")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    winner = [o for o in outcomes if o.startswith("$2b$")]
    assert sorted(outcomes) == sorted(winner + ["User already exists"]) and len(winner) == 1
    assert mem.get_user_by_username_or_email("bea")["password"] == winner[0]
