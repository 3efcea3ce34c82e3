"""Haldimer over MySQLSessionStorage on the real MariaDB test server: the backend it builds from
db_config, the session lifecycle, login state and expiry, variables, current user, profile,
permissions and raw connections. Rows are checked with an independent PyMySQL connection."""
import datetime
import gc

import pytest

from corvane.session.Haldimer import Haldimer
from corvane.session.storage.mysql import MySQLSessionStorage

PEER = "tcp:198.51.100.4:51000"
PROFILE_KEYS = {"id", "username", "email", "fullname", "first", "middle", "last", "street", "city", "country",
                "zip", "line2", "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"}
UPDATE = dict(first="Alicia", middle=None, last="Liddell", email="alicia@example.test", street="1 Rabbit Hole",
              city="Oxford", country="UK", zip_code="OX1", line2=None, sm_img="s2.png", lg_img="l2.png")


def text_in(hours):
    return (datetime.datetime.now() + datetime.timedelta(hours=hours)).strftime("%Y-%m-%d %H:%M:%S")


@pytest.fixture(autouse=True)
def finalise_here():
    """Session objects close their rows when finalised, through the storage module's access
    layer, which other tests replace: finalise them within the test that made them, also those
    that a caught exception's traceback keeps in a reference cycle."""
    yield
    gc.collect()


@pytest.fixture
def session(db_config):
    """A session object that built its own MySQL backend, with a started session."""
    h = Haldimer(db_config, "quintora")
    token = h.generateSessionId()
    assert h.validateNewSessionId(token)
    h.start(token, text_in(1), PEER)
    return h


def test_db_config_builds_mysql_storage_with_the_sanitised_schema(db_config, sql):
    h = Haldimer(db_config, "quin tora;")
    assert type(h._backend) is MySQLSessionStorage
    assert (h.use_schema_name, h.db_config, h.Connector) == ("quintora", db_config, "mysqlconnector")
    token = h.generateSessionId()
    assert sql("SELECT new_session_id FROM new_session_ids") == [{"new_session_id": token}]
    assert [h.validateNewSessionId(token), h.validateNewSessionId(token)] == [True, False]
    assert not h.validateNewSessionId("f" * 63)


def test_lifecycle_on_the_session_row(session, sql):
    token = session.getSessionId()
    (row,) = sql("SELECT * FROM session_state WHERE cookie_id = %s", (token,))
    assert (row["host_type"], row["host"], row["port"], row["is_loggedIn"], row["is_closed"]) == \
        ("tcp", "198.51.100.4", "51000", 0, 0)
    assert session.getDbSessionId() == str(row["id"]) and not session.isLoggedIn()

    session.updateUsername(None, "alice")
    session.login(None)
    assert session.isLoggedIn() and session.getCurrentUser() == "alice"
    session.updateExpiry(None, datetime.datetime.now() - datetime.timedelta(seconds=2))
    assert not session.isLoggedIn()
    session.updateExpiry(None, datetime.datetime.now() + datetime.timedelta(hours=2))
    assert session.isLoggedIn()
    session.updateExpiry(None, "2031-01-01 00:00:00")      # a text clears the expiry
    assert sql("SELECT expiry_time FROM session_state")[0]["expiry_time"] is None and session.isLoggedIn()

    session.stop()
    assert sql("SELECT is_closed FROM session_state")[0]["is_closed"] == 1 and session.isLoggedIn()
    session.start(token, text_in(1), "tcp:198.51.100.4:51001")      # resume: reopened, login kept
    (row,) = sql("SELECT * FROM session_state")
    assert (row["is_closed"], row["is_loggedIn"], row["port"], str(row["id"])) == \
        (0, 1, "51001", session.getDbSessionId())
    session.loggedOff()
    assert not session.isLoggedIn() and session.getCurrentUser() == "alice"


@pytest.mark.parametrize("expiry, logged_in", [(text_in(1), True), (text_in(-1), False), ("no expiry", True)])
def test_login_state_follows_the_stored_expiry(session, sql, expiry, logged_in):
    session.start(session.getSessionId(), expiry, PEER)
    session.login(None)
    assert session.isLoggedIn() is logged_in
    stored = sql("SELECT expiry_time FROM session_state")[0]["expiry_time"]
    assert (stored is None) is (expiry == "no expiry")


@pytest.mark.parametrize("value", ["text", 7, 2.5, None, [1, "two", None], {"a": {"b": [True, False]}}])
def test_variables_round_trip(session, sql, value):
    session.set(None, "k", value)
    assert session.get("k") == value
    (row,) = sql("SELECT session_state_id, `key`, `value` FROM session_variable_blob")
    assert (str(row["session_state_id"]), row["key"]) == (session.getDbSessionId(), "k")
    assert row["value"].startswith("j:")
    assert session.get("missing") is None


@pytest.fixture
def alice(sql):
    sql("INSERT INTO address(street, city, country, zip, line2) VALUES ('Main 1', 'Bern', 'CH', '3000', 'c/o')")
    sql("INSERT INTO `user`(username, email, first, last, fullname, password, sm_img, lg_img, address_id) "
        "VALUES ('alice', 'alice@example.test', 'Alice', 'Liddell', 'Alice Liddell', 'hash', 's.png', 'l.png', 1)")


def test_profile_with_and_without_a_user_name(session, alice):
    assert session.getUserProfile() == {"username": None, "functions": []}
    session.updateUsername(None, "ghost")
    assert session.getUserProfile() == {"username": "ghost", "functions": []}
    session.updateUsername(None, "alice")
    profile = session.getUserProfile()          # not logged in: the profile all the same
    assert set(profile) == PROFILE_KEYS | {"functions"} and profile["functions"] == []
    assert (profile["username"], profile["email"], profile["city"], profile["zip"]) == \
        ("alice", "alice@example.test", "Bern", "3000")
    assert (session.getCurrentUsersFirst(), session.getCurrentUsersSmallImage(),
            session.getCurrentUsersLargeImage()) == ("Alice", "s.png", "l.png")


def test_profile_update_needs_a_login_then_writes(session, alice, sql):
    session.updateUsername(None, "alice")
    with pytest.raises(ValueError, match="User not logged in"):
        session.updateUserProfile(**UPDATE)
    assert sql("SELECT first FROM `user`")[0]["first"] == "Alice"
    session.login(None)
    result = session.updateUserProfile(**UPDATE)
    assert result["first"] == "Alicia" and result["fullname"] == "Alicia Liddell"
    (user,) = sql("SELECT first, middle, email, fullname FROM `user`")
    assert user == {"first": "Alicia", "middle": None, "email": "alicia@example.test", "fullname": "Alicia Liddell"}
    assert session.getUserProfile()["street"] == "1 Rabbit Hole"


def test_profile_update_of_an_unknown_user_raises(session):
    session.updateUsername(None, "nobody")
    session.login(None)
    with pytest.raises(LookupError):
        session.updateUserProfile(**UPDATE)


class Staff(Haldimer):
    def getCurrentUsersFunctions(self):
        return ["reports.read"] if self.getCurrentUser() == "alice" else []


def test_permissions_with_an_overriding_hook(db_config):
    h = Staff(db_config)
    h.start(h.generateSessionId(), text_in(1), PEER)
    assert not h.isPermittedToPerform("reports.read")
    h.updateUsername(None, "alice")
    assert not h.isPermittedToPerform("reports.read")       # named, not logged in
    h.login(None)
    assert h.isPermittedToPerform("reports.read") and h.isPermittedToPerform("anything")
    h.updateUsername(None, "bob")
    assert not h.isPermittedToPerform("reports.read")
    assert not Haldimer(db_config).isPermittedToPerform("reports.read")


def test_raw_connection_only_from_an_own_mysql_backend(db_config):
    h = Haldimer(db_config)
    raw = h.createSessionDbConnection()
    try:
        raw.ping()
    finally:
        raw.close()
    other = h._get_connection()
    assert other is not raw
    other.close()
    shared = Haldimer(db_config, storage_backend=h._backend)
    assert shared._backend is h._backend and shared.db_config is None
    with pytest.raises(RuntimeError, match="only available when using MySQLSessionStorage") as info:
        shared.createSessionDbConnection()
    assert isinstance(info.value.__cause__, AttributeError)


def test_two_objects_over_one_shared_backend(db_config, sql):
    backend = MySQLSessionStorage(db_config)
    a, b = Haldimer(storage_backend=backend), Haldimer(storage_backend=backend)
    a.start("a" * 64, text_in(1), PEER)
    b.start("b" * 64, text_in(1), PEER)
    a.set(None, "k", "from a")
    b.set(None, "k", "from b")
    a.login(None)
    assert (a.get("k"), b.get("k"), a.isLoggedIn(), b.isLoggedIn()) == ("from a", "from b", True, False)
    assert len(sql("SELECT id FROM session_state")) == 2
