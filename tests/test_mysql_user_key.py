"""The project's schema (sql/schema.sql) and `create_user` against the real MariaDB: the unique
key on the user name turns a registration that lost a race into "User already exists", with
nothing left behind, while other refusals of the database keep their own error."""
import os
import re
import threading

import pytest

from pondrel.Connection import Error as DbError
from corvane.session.storage.mysql import MySQLSessionStorage
from services.mariadb import REPO_ROOT, SCHEMA_PATH

HASH = "$2b$04$" + "x" * 53
RACERS = 16


def test_the_tests_load_the_projects_own_schema():
    assert SCHEMA_PATH == os.path.join(REPO_ROOT, "sql", "schema.sql")
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        text = f.read()
    user_table = re.search(r"CREATE TABLE quintora\.`user` \((.*?)\) ENGINE", text, re.S).group(1)
    assert "UNIQUE KEY username (username)" in user_table
    assert "UNIQUE" not in user_table.replace("UNIQUE KEY username (username)", "")


def test_keys_of_the_user_table(sql):
    keys = {(r["Key_name"], r["Column_name"], r["Non_unique"]) for r in sql("SHOW INDEX FROM quintora.`user`")}
    assert ("username", "username", 0) in keys
    # an address may be taken over by another user's profile update: never unique
    assert all(non_unique == 1 for name, column, non_unique in keys if column == "email")


def race(call, count=RACERS):
    """`call(i)` on `count` threads released at one moment; (results, errors) by index."""
    gate = threading.Barrier(count)
    results, errors = [None] * count, [None] * count

    def run(i):
        gate.wait()
        try:
            results[i] = call(i)
        except Exception as e:   # noqa: BLE001 - the test sorts them
            errors[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    return results, errors


@pytest.mark.parametrize("shared", [True, False], ids=["one-storage", "storage-per-thread"])
def test_concurrent_create_user_of_one_name(db_config, sql, shared):
    one = MySQLSessionStorage(db_config, pool_size=RACERS)
    stores = [one if shared else MySQLSessionStorage(db_config) for _ in range(RACERS)]
    results, errors = race(lambda i: stores[i].create_user(
        "racer", HASH, "r%d@site.test" % i, first="R", last=str(i), street="Road %d" % i))
    winners = [i for i in range(RACERS) if errors[i] is None]
    assert len(winners) == 1, errors
    [w] = winners
    for i, e in enumerate(errors):
        if i != w:
            assert type(e) is LookupError and e.args == ("User already exists",), repr(e)
            assert isinstance(e.__cause__, DbError) and e.__cause__.errno == 1062
    assert sql("SELECT id, email, fullname FROM quintora.user") == [
        {"id": int(results[w]), "email": "r%d@site.test" % w, "fullname": "R %d" % w}]
    # each loser's address row was rolled back with its user row
    assert sql("SELECT street FROM quintora.address") == [{"street": "Road %d" % w}]


@pytest.mark.parametrize("name", ["racer", "RACER", "Racer"])
def test_a_later_insert_of_a_taken_name_gets_the_same_answer(db_config, sql, name):
    # callers test the name first; one that did not (or raced) is refused by the key, in any
    # letter case, since the key compares names as the lookups do
    store = MySQLSessionStorage(db_config)
    store.create_user("racer", HASH, "first@site.test")
    with pytest.raises(LookupError, match="^User already exists$"):
        store.create_user(name, HASH, "second@site.test", city="Town")
    assert sql("SELECT COUNT(*) AS n FROM quintora.address") == [{"n": 0}]
    assert store.get_user_by_username_or_email(name)["email"] == "first@site.test"


@pytest.fixture
def unique_email(mariadb_server, db_config):
    """An application's schema with a unique key of its own on the address (not ours)."""
    with mariadb_server.connect() as db, db.cursor() as cur:
        cur.execute("ALTER TABLE quintora.`user` ADD UNIQUE KEY app_email (email)")
    yield
    with mariadb_server.connect() as db, db.cursor() as cur:
        cur.execute("ALTER TABLE quintora.`user` DROP KEY app_email")


def test_other_unique_keys_keep_the_database_error(db_config, sql, unique_email):
    store = MySQLSessionStorage(db_config)
    store.create_user("ann", HASH, "same@site.test")
    with pytest.raises(DbError) as info:
        store.create_user("bob", HASH, "same@site.test", street="1 Road")
    assert info.value.errno == 1062 and "app_email" in str(info.value)
    assert sql("SELECT username FROM quintora.user") == [{"username": "ann"}]
    assert sql("SELECT COUNT(*) AS n FROM quintora.address") == [{"n": 0}]
