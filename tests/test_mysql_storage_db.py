"""MySQL session storage against a real MariaDB (the test service's throw-away server): tokens,
sessions, variables and their migration, users, reset codes and profiles, transactions that
leave nothing behind, the pool over real connections, and a database outage. Rows are checked
with an independent PyMySQL connection."""
import codecs
import concurrent.futures
import datetime
import decimal
import gc
import logging
import pickle
import re
import threading

import pytest

from corvane.session.storage import mysql
from pondrel.Connection import Error as DbError

SESSION_KEYS = ["cookie_id", "expiry_time", "host", "host_type", "id", "is_closed", "is_loggedIn", "port",
                "update_time", "user_name"]
USER_KEYS = ["address_id", "email", "first", "fullname", "id", "last", "lg_img", "middle", "password", "sm_img",
             "username"]
PROFILE_KEYS = ["id", "username", "email", "fullname", "first", "middle", "last", "street", "city", "country", "zip",
                "line2", "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"]
REFUSAL_START = "Refusing to unpickle legacy session variable."
HASH = "$2b$12$abcdefghijklmnopqrstuuSomeBcryptHashTextForTests12345678"


@pytest.fixture
def store(db_config):
    return mysql.MySQLSessionStorage(db_config)


def legacy_text(obj):
    return codecs.encode(pickle.dumps(obj), "base64").decode()


# ---------------------------------------------------------------------------------------------
# tokens
# ---------------------------------------------------------------------------------------------

def test_tokens_are_issued_and_consumed_once(store, sql, caplog):
    first, second = store.generate_session_id(), store.generate_session_id()
    for token in (first, second):
        assert re.fullmatch("[0-9a-f]{64}", token)
    assert first != second
    assert sorted(r["new_session_id"] for r in sql("SELECT new_session_id FROM new_session_ids")) == sorted(
        [first, second])
    with caplog.at_level(logging.WARNING):
        assert store.consume_session_id(first) is True
        assert store.consume_session_id(first) is False
        assert store.consume_session_id("f" * 64) is False
        assert store.consume_session_id(first[:63]) is False
    assert caplog.records == []
    assert [r["new_session_id"] for r in sql("SELECT new_session_id FROM new_session_ids")] == [second]


def test_token_consumed_exactly_once_from_many_threads(store):
    token = store.generate_session_id()
    gate = threading.Barrier(12)

    def consume():
        gate.wait(timeout=30)
        return store.consume_session_id(token)

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        answers = list(pool.map(lambda _: consume(), range(12)))
    assert answers.count(True) == 1 and answers.count(False) == 11


def test_consume_with_a_failing_delete_warns_and_answers_false(db_config, caplog):
    # the second test schema has no token table
    store = mysql.MySQLSessionStorage(db_config, "quintora_fund_manager")
    with caplog.at_level(logging.WARNING, logger="corvane.session.storage.mysql"):
        assert store.consume_session_id("a" * 64) is False
    [record] = caplog.records
    assert record.getMessage().startswith("Could not consume session token: ")
    assert "new_session_ids" in record.getMessage()
    assert store._pool.qsize() == 1


# ---------------------------------------------------------------------------------------------
# sessions
# ---------------------------------------------------------------------------------------------

def test_session_created_resumed_marked_and_read(store, sql):
    token = "t" * 64
    expiry = datetime.datetime(2031, 2, 3, 4, 5, 6)
    db_id = store.start_session(token, expiry, "10.0.0.1", "tcp", "5000")
    assert db_id == str(sql("SELECT id FROM session_state")[0]["id"])
    record = store.get_session(token)
    assert type(record) is dict and list(record) == SESSION_KEYS
    assert record == {"cookie_id": token, "expiry_time": expiry, "host": "10.0.0.1", "host_type": "tcp",
                      "id": int(db_id), "is_closed": 0, "is_loggedIn": 0, "port": "5000", "update_time": None,
                      "user_name": None}

    store.mark_logged_in(token)
    store.update_username(token, "ann")
    store.mark_closed(token)
    closed = store.get_session(token)
    assert closed["is_closed"] == 1 and isinstance(closed["update_time"], datetime.datetime)

    assert store.start_session(token, None, "::1", "tcp6", None) == db_id
    resumed = store.get_session(token)
    assert resumed["is_loggedIn"] == 1 and resumed["user_name"] == "ann"
    assert resumed["is_closed"] == 0 and resumed["expiry_time"] is None
    assert (resumed["host"], resumed["host_type"], resumed["port"]) == ("::1", "tcp6", None)

    store.mark_logged_out(token)
    out = store.get_session(token)
    assert out["is_loggedIn"] == 0 and out["user_name"] == "ann"
    assert len(sql("SELECT id FROM session_state")) == 1


def test_session_updates(store, sql):
    token = "u" * 64
    store.start_session(token, None, None, None, None)
    later = datetime.datetime(2040, 1, 1, 0, 0, 0)
    store.update_expiry(token, later)
    assert store.get_session(token)["expiry_time"] == later
    store.update_expiry(token, None)
    assert store.get_session(token)["expiry_time"] is None
    store.update_ip_address(token, "unix", "sock", "0")
    got = store.get_session(token)
    assert (got["host_type"], got["host"], got["port"]) == ("unix", "sock", "0")
    store.mark_closed(token)
    store.mark_opened(token)
    assert store.get_session(token)["is_closed"] == 0


def test_unknown_token_reads_none_and_updates_nothing(store, sql):
    assert store.get_session("nobody") is None
    assert store.mark_closed("nobody") is None
    assert store.update_username("nobody", "x") is None
    assert sql("SELECT id FROM session_state") == []


def test_every_row_of_a_token_is_updated_and_the_first_answers(store, sql):
    token = "d" * 64
    first = store.start_session(token, None, None, None, None)
    sql("INSERT INTO session_state(cookie_id) VALUES(%s)", (token,))
    store.mark_logged_in(token)
    assert [r["is_loggedIn"] for r in sql("SELECT is_loggedIn FROM session_state")] == [1, 1]
    assert store.start_session(token, None, "h", None, None) == first


# ---------------------------------------------------------------------------------------------
# variables
# ---------------------------------------------------------------------------------------------

LONG = "\u00e9'\"`\\%s;--" * 150_000
QUOTED = "O'Brien \"quoted\" `back` \\ %s \u00e9\u4e2d\U0001f600"


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (False, False),
    (2 ** 80, 2 ** 80),
    (-1.5, -1.5),
    ("", ""),
    (QUOTED, QUOTED),
    (LONG, LONG),
    ([1, [2, None]], [1, [2, None]]),
    ((1, "two"), [1, "two"]),
    ({"b": {"c": [True]}, "a": 1}, {"b": {"c": [True]}, "a": 1}),
    ({1: "x", 2.5: "y", None: "z", False: "w"}, {"1": "x", "2.5": "y", "null": "z", "false": "w"}),
    (datetime.datetime(2024, 2, 29, 23, 59, 59, 123456), "2024-02-29T23:59:59.123456"),
    (datetime.date(2024, 2, 29), "2024-02-29"),
    (datetime.time(1, 2, 3), "01:02:03"),
    (decimal.Decimal("0.1"), 0.1),
    (b"", ""),
    (b"\x00" * 60, "A" * 76 + "\nAAAA\n"),
], ids=lambda v: type(v).__name__)
def test_variables_of_every_kind_round_trip(store, value, expected):
    db_id = store.start_session("v" * 64, None, None, None, None)
    store.set_variable(db_id, "k", value)
    got = store.get_variable(db_id, "k")
    assert got == expected and type(got) is type(expected)


def test_special_floats_round_trip(store):
    store.set_variable("1", "nan", float("nan"))
    store.set_variable("1", "inf", float("-inf"))
    assert store.get_variable("1", "nan") != store.get_variable("1", "nan")
    assert store.get_variable("1", "inf") == float("-inf")


def test_variable_rows_insert_then_update(store, sql):
    assert store.get_variable("5", "k") is None
    store.set_variable("5", "k", {"a": "\u00e9"})
    [row] = sql("SELECT * FROM session_variable_blob")
    assert row["value"] == 'j:{"a": "\\u00e9"}' and row["is_expired"] == 0 and row["update_time"] is not None
    assert row["session_state_id"] == 5 and row["key"] == "k"
    sql("UPDATE session_variable_blob SET update_time='2000-01-01 00:00:00'")
    store.set_variable("5", "k", [1])
    [row] = sql("SELECT * FROM session_variable_blob")
    assert row["value"] == "j:[1]" and row["update_time"] > datetime.datetime(2000, 1, 1)
    store.set_variable("5", "other", 2)
    store.set_variable("6", "k", 3)
    assert (store.get_variable("5", "k"), store.get_variable("5", "other"), store.get_variable("6", "k")) == (
        [1], 2, 3)


def test_unencodable_value_leaves_the_table_and_pool_alone(store, sql):
    with pytest.raises(TypeError, match="^Session variable of type set is not JSON serializable$"):
        store.set_variable("1", "k", {1})
    assert sql("SELECT id FROM session_variable_blob") == [] and store._pool.qsize() == 0


def test_legacy_values_gated_then_migrated(store, sql, monkeypatch):
    legacy = (1, datetime.datetime(2020, 1, 2, 3, 4, 5), {"k": b"v"})
    sql("INSERT INTO session_variable_blob(session_state_id, `key`, `value`, update_time) VALUES "
        "(1, 'old', %s, '2001-01-01 00:00:00'), (1, 'new', 'j:[1]', '2001-01-01 00:00:00'), "
        "(2, 'old', %s, '2001-01-01 00:00:00')", (legacy_text(legacy), legacy_text({"x": None})))
    monkeypatch.delenv("CORVANE_ALLOW_PICKLE_SESSIONS", raising=False)
    with pytest.raises(ValueError, match="^" + re.escape(REFUSAL_START)):
        store.get_variable("1", "old")
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "1")
    assert store.get_variable("1", "old") == legacy
    monkeypatch.setenv("CORVANE_ALLOW_PICKLE_SESSIONS", "no")

    assert store.migrate_legacy_variables() == 2
    rows = sql("SELECT `key`, session_state_id, `value`, update_time FROM session_variable_blob ORDER BY id")
    assert [r["value"] for r in rows] == ['j:[1, "2020-01-02T03:04:05", {"k": "dg==\\n"}]', "j:[1]",
                                          'j:{"x": null}']
    assert {r["update_time"] for r in rows} == {datetime.datetime(2001, 1, 1)}
    assert store.get_variable("1", "old") == [1, "2020-01-02T03:04:05", {"k": "dg==\n"}]
    assert store.migrate_legacy_variables() == 0


def test_migration_is_all_or_nothing(store, sql):
    sql("INSERT INTO session_variable_blob(session_state_id, `key`, `value`) VALUES (1, 'a', %s), (1, 'b', %s), "
        "(1, 'c', %s)", (legacy_text(1), legacy_text(2), codecs.encode(b"not a pickle", "base64").decode()))
    before = sql("SELECT * FROM session_variable_blob ORDER BY id")
    with pytest.raises(pickle.UnpicklingError):
        store.migrate_legacy_variables()
    assert sql("SELECT * FROM session_variable_blob ORDER BY id") == before


def test_migration_of_json_rows_only_changes_nothing(store, sql):
    store.set_variable("1", "k", 1)
    assert store.migrate_legacy_variables() == 0
    assert [r["value"] for r in sql("SELECT `value` FROM session_variable_blob")] == ["j:1"]


# ---------------------------------------------------------------------------------------------
# users and reset codes
# ---------------------------------------------------------------------------------------------

def test_create_user_without_address(store, sql):
    uid = store.create_user("ann", HASH, "ann@example.org")
    [row] = sql("SELECT * FROM user")
    assert uid == str(row["id"])
    assert (row["username"], row["email"], row["password"], row["fullname"], row["address_id"]) == (
        "ann", "ann@example.org", HASH, "", None)
    assert sql("SELECT id FROM address") == []
    user = store.get_user_by_username_or_email("ann")
    assert type(user) is dict and list(user) == USER_KEYS
    assert user["id"] == row["id"] and user["password"] == HASH


@pytest.mark.parametrize("names, fullname", [
    (dict(first="Ann", last="Lee"), "Ann Lee"),
    (dict(first="Ann", middle="", last="Lee"), "Ann Lee"),
    (dict(first=" ", last="Lee"), "  Lee"),
    (dict(first="Ann", middle="M", last="Lee"), "Ann M Lee"),
    (dict(), ""),
])
def test_create_user_full_name(store, sql, names, fullname):
    store.create_user("u", HASH, "e", **names)
    assert sql("SELECT fullname FROM user")[0]["fullname"] == fullname


@pytest.mark.parametrize("address, row", [
    (dict(city="Oslo"), {"street": None, "city": "Oslo", "country": None, "zip": None, "line2": None}),
    (dict(street="", city="", country="NO"), {"street": "", "city": "", "country": "NO", "zip": None,
                                              "line2": None}),
    (dict(street=""), None),
])
def test_create_user_with_or_without_address_row(store, sql, address, row):
    store.create_user("u", HASH, "e", **address)
    user = sql("SELECT address_id FROM user")[0]
    addresses = sql("SELECT street, city, country, zip, line2, id FROM address")
    if row is None:
        assert addresses == [] and user["address_id"] is None
    else:
        [stored] = addresses
        assert user["address_id"] == stored.pop("id") and stored == row


def test_failed_create_user_leaves_no_rows(store, sql):
    # the user insert fails (name too long for its column) after the address row went in
    with pytest.raises(Exception, match="(?i)too long"):
        store.create_user("x" * 300, HASH, "e", street="Main St 1")
    assert sql("SELECT id FROM address") == [] and sql("SELECT id FROM user") == []
    assert store._pool.qsize() == 1
    store.create_user("ok", HASH, "e", street="Main St 1")
    assert len(sql("SELECT id FROM address")) == 1


def test_lookup_order_name_before_email(store):
    first = store.create_user("shared@example.org", HASH, "one@example.org")
    second = store.create_user("two", HASH, "shared@example.org")
    assert store.get_user_by_username_or_email("shared@example.org")["id"] == int(first)
    assert store.get_user_by_username_or_email("one@example.org")["id"] == int(first)
    assert store.get_user_by_username_or_email("shared@example.org")["id"] != int(second)
    assert store.get_user_by_username_or_email("two")["id"] == int(second)
    assert store.get_user_by_username_or_email("nobody") is None


def test_reset_codes(store, sql):
    ann = store.create_user("ann", HASH, "same@example.org")
    bob = store.create_user("bob", HASH, "same@example.org")
    store.create_user("cy", HASH, "cy@example.org")
    assert store.get_user_by_reset_code("") is None  # NULL matches no code
    store.set_user_reset_code("nobody@example.org", "zzz")
    assert store.get_user_by_reset_code("zzz") is None
    store.set_user_reset_code("same@example.org", "code1")
    codes = {r["username"]: r["reset_password_request_code"] for r in sql("SELECT username, "
                                                                           "reset_password_request_code FROM user")}
    assert codes == {"ann": "code1", "bob": "code1", "cy": None}
    user = store.get_user_by_reset_code("code1")
    assert list(user) == USER_KEYS[:9] + ["reset_password_request_code"] + USER_KEYS[9:]
    assert user["id"] == int(ann) and user["reset_password_request_code"] == "code1"
    assert store.get_user_by_reset_code("CODE1") is None

    assert store.update_user_password_by_reset_code("code1", "$2b$new") is True
    rows = sql("SELECT id, password, reset_password_request_code FROM user ORDER BY id")
    assert [(r["password"], r["reset_password_request_code"]) for r in rows] == [
        ("$2b$new", None), ("$2b$new", None), (HASH, None)]
    # used up: a second use, and a code nobody holds, change nothing and say so
    assert store.update_user_password_by_reset_code("code1", "$2b$again") is False
    assert store.update_user_password_by_reset_code("never", "$2b$again") is False
    assert {r["password"] for r in sql("SELECT password FROM user WHERE id IN (%s, %s)", (ann, bob))} == {"$2b$new"}


def test_a_reset_code_is_used_up_once_from_many_threads(db_config, sql):
    # each thread on a storage of its own, as connections of two server processes would be
    stores = [mysql.MySQLSessionStorage(db_config) for _ in range(8)]
    stores[0].create_user("ann", HASH, "ann@example.org")
    stores[0].set_user_reset_code("ann@example.org", "code1")
    gate = threading.Barrier(8)

    def reset(i):
        assert stores[i].get_user_by_reset_code("code1") is not None
        gate.wait(timeout=30)
        return stores[i].update_user_password_by_reset_code("code1", "$2b$pw-%d" % i)

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        answers = list(pool.map(reset, range(8)))
    assert answers.count(True) == 1 and answers.count(False) == 7, answers
    assert sql("SELECT password, reset_password_request_code FROM user") == [
        {"password": "$2b$pw-%d" % answers.index(True), "reset_password_request_code": None}]


# ---------------------------------------------------------------------------------------------
# profiles
# ---------------------------------------------------------------------------------------------

def test_profile_with_and_without_address(store, sql):
    store.create_user("ann", HASH, "ann@example.org", first="Ann", last="Lee")
    profile = store.get_user_profile("ann")
    assert list(profile) == PROFILE_KEYS
    assert profile["username"] == "ann" and profile["fullname"] == "Ann Lee" and profile["active"] == 1
    assert all(profile[k] is None for k in ("street", "city", "country", "zip", "line2"))
    assert isinstance(profile["create_time"], datetime.datetime)
    # the profile names the user as the caller wrote it (the column compares without case)
    assert store.get_user_profile("ANN")["username"] == "ANN"
    assert store.get_user_profile("nobody") is None

    result = store.update_user_profile("ann", first="Ann", middle="M", last="Lee", email="new@example.org",
                                       country="NO", zip_code="0150", sm_img="s.png", lg_img="l.png")
    assert result == {"username": "ann", "email": "new@example.org", "fullname": "Ann M Lee", "first": "Ann",
                      "middle": "M", "last": "Lee", "street": None, "city": None, "country": "NO", "zip": "0150",
                      "line2": None, "sm_img": "s.png", "lg_img": "l.png"}
    profile = store.get_user_profile("ann")
    assert (profile["country"], profile["zip"], profile["street"]) == ("NO", "0150", None)
    assert (profile["email"], profile["sm_img"], profile["lg_img"]) == ("new@example.org", "s.png", "l.png")
    address_id = sql("SELECT address_id FROM user")[0]["address_id"]
    assert address_id is not None

    cleared = store.update_user_profile("ann")
    assert cleared == dict.fromkeys(result, None) | {"username": "ann", "fullname": ""}
    [row] = sql("SELECT * FROM user")
    assert row["address_id"] == address_id and row["fullname"] == "" and row["email"] is None
    assert row["update_time"] is not None and row["password"] == HASH
    assert sql("SELECT street, city, country, zip, line2 FROM address") == [
        dict(street=None, city=None, country=None, zip=None, line2=None)]


def test_profile_update_without_address_fields_writes_no_row(store, sql):
    store.create_user("ann", HASH, "e")
    result = store.update_user_profile("ann", zip_code="0150", line2="c/o")
    assert (result["zip"], result["line2"]) == ("0150", "c/o")
    assert sql("SELECT id FROM address") == [] and sql("SELECT address_id FROM user")[0]["address_id"] is None


def test_profile_update_with_dangling_address(store, sql):
    store.create_user("ann", HASH, "e")
    sql("UPDATE user SET address_id = 999")
    store.update_user_profile("ann", street="Main")
    assert sql("SELECT id FROM address") == [] and sql("SELECT address_id FROM user")[0]["address_id"] == 999


def test_profile_update_of_unknown_user(store, sql):
    with pytest.raises(LookupError, match=r"^User 'xyz' not found$"):
        store.update_user_profile("xyz", street="Main")
    assert sql("SELECT id FROM address") == []


def test_failed_profile_update_leaves_no_partial_rows(store, sql):
    store.create_user("ann", HASH, "old@example.org", first="Ann")
    with pytest.raises(Exception, match="(?i)too long"):
        store.update_user_profile("ann", street="Main", email="e" * 300)
    assert sql("SELECT id FROM address") == []
    [row] = sql("SELECT email, first, address_id, update_time FROM user")
    assert row == {"email": "old@example.org", "first": "Ann", "address_id": None, "update_time": None}


# ---------------------------------------------------------------------------------------------
# the pool over real connections
# ---------------------------------------------------------------------------------------------

def connection_id(conn):
    _, rows = mysql._Access.select(conn, "SELECT CONNECTION_ID()", 0, ())
    return rows[0][0]


def test_double_close_never_shares_a_connection(store):
    conn = store._conn()
    conn.close()
    conn.close()
    a, b = store._conn(), store._conn()
    try:
        assert connection_id(a) != connection_id(b)
    finally:
        a.close()
        b.close()


def test_returned_connections_hold_no_open_transaction(store, sql, monkeypatch):
    token = "r" * 64
    store.start_session(token, None, None, None, None)
    real_update = mysql._Access.update_one
    gc.collect()  # nothing an earlier test left behind is finalised through the failing package

    class Failing(mysql._Access):
        @staticmethod
        def update_one(conn, stmt, values):
            real_update(conn, stmt, values)  # the row is changed and locked ...
            raise RuntimeError("failed after the write")  # ... and the operation fails

    monkeypatch.setattr(mysql, "_Access", Failing)
    with pytest.raises(RuntimeError):
        store.mark_logged_in(token)
    monkeypatch.undo()
    assert sql("SELECT is_loggedIn FROM session_state")[0]["is_loggedIn"] == 0
    # no lock is left behind: another connection changes the row at once
    sql("SET SESSION innodb_lock_wait_timeout = 1")
    sql("UPDATE session_state SET host = 'free' WHERE cookie_id = %s", (token,))
    assert store._pool.qsize() == 1
    store.mark_logged_in(token)
    assert store.get_session(token)["is_loggedIn"] == 1


def test_many_threads_share_one_store(store):
    tokens = [store.generate_session_id() for _ in range(8)]
    for t in tokens:
        store.start_session(t, None, None, None, None)

    def work(t):
        for _ in range(20):
            assert store.get_session(t)["cookie_id"] == t
        store.mark_logged_in(t)
        return store.get_session(t)["is_loggedIn"]

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        assert list(pool.map(work, tokens)) == [1] * 8
    assert store._pool.qsize() <= 5


# ---------------------------------------------------------------------------------------------
# the database goes away and comes back
# ---------------------------------------------------------------------------------------------

def test_outage_gives_a_clear_error_and_the_store_recovers(mariadb_server, db_config):
    store = mysql.MySQLSessionStorage(dict(db_config, ping_interval=0))  # every checkout pings
    token = "o" * 64
    store.start_session(token, None, None, None, None)
    mariadb_server.stop()
    try:
        # the idle connection fails its ping and is dropped; a new one cannot be made
        with pytest.raises(DbError, match="(?i)connect") as info:
            store.get_session(token)
        assert str(mariadb_server.port) in str(info.value) or "127.0.0.1" in str(info.value)
        assert store._pool.qsize() == 0
        with pytest.raises(DbError):
            store.consume_session_id("a" * 64)  # no idle connection left: the checkout fails
    finally:
        mariadb_server.start()
    assert store.get_session(token)["cookie_id"] == token
    store.mark_logged_in(token)
    assert store.get_session(token)["is_loggedIn"] == 1
