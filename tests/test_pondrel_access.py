"""pondrel.Access against a real MariaDB: every operation, values round-tripped byte for byte,
the type mapping, filters and ordering, identifiers refused before any SQL, and error texts
that never show a bound value."""
import datetime
import decimal

import pytest

import pondrel.Access
from pondrel.Access import Access
from pondrel.Connection import Connection, Error

HASH = "$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW"  # a bcrypt-shaped secret


@pytest.fixture
def conn(db_config):
    c = Connection.create("mysqlconnector", db_config)
    yield c
    c.close()


@pytest.fixture
def check(mariadb_server):
    """An independent PyMySQL connection (autocommit on); a lock wait fails instead of hanging."""
    c = mariadb_server.connect()
    rows_of(c, "SET SESSION lock_wait_timeout = 10")
    yield c
    c.close()


def rows_of(check, sql, params=None):
    with check.cursor() as cur:
        cur.execute(sql, params)
        return cur.fetchall()


class Forwarding:
    """A pooled-connection look-alike: every attribute comes from the raw connection."""

    def __init__(self, raw):
        self._raw = raw

    def __getattr__(self, name):
        return getattr(self._raw, name)


class Untouchable:
    """A connection double that fails the test when anything reaches for the connection."""

    def __getattr__(self, name):
        raise AssertionError(f"the connection was used ({name})")


# ---------------------------------------------------------------- the class

def test_access_is_a_plain_class_with_static_operations():
    assert pondrel.Access.Access is Access
    assert type(Access) is type and Access.__module__ == "pondrel.Access"
    ops = ("insert_one", "update_one", "insert_many", "update_many", "search", "select", "iter_object")
    for name in ops:
        assert isinstance(Access.__dict__[name], staticmethod)
    table = type("address", (Access,), {"__module__": "tables"})
    assert table.search is Access.search and table().select is Access.select


def test_operations_reach_the_connection_through_a_forwarding_wrapper(conn, check):
    wrapped = Forwarding(conn)
    new_id = Access.insert_one(wrapped, "INSERT INTO address(street) VALUES(%s)", ("via wrapper",))
    assert Access.search(wrapped, "SELECT id, street FROM address", 0, id=new_id)[1] == [(new_id, "via wrapper")]
    wrapped.commit()
    assert rows_of(check, "SELECT street FROM address") == (("via wrapper",),)


def test_an_object_that_is_no_connection_is_a_type_error():
    with pytest.raises(TypeError, match="pondrel connection"):
        Access.select(object(), "SELECT 1")


# ---------------------------------------------------------------- writes

def test_insert_one_returns_the_new_id_and_upsert_the_existing_one(conn):
    first = Access.insert_one(conn, " INSERT INTO quintora.address(`street`,`city`) VALUES(%s,%s)", ("a", "b"))
    second = Access.insert_one(conn, " INSERT INTO quintora.address(`street`,`city`) VALUES(%s,%s)", ("c", "d"))
    assert (first, second) == (1, 2)
    upsert = (" INSERT INTO quintora.address(`id`,`street`) VALUES(%s,%s)\n"
              "        ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),street=VALUES(street)")
    assert Access.insert_one(conn, upsert, (first, "changed")) == first
    assert Access.insert_one(conn, upsert, (None, "fresh")) == 3
    assert Access.select(conn, "SELECT id, street FROM address ORDER BY id")[1] == [
        (1, "changed"), (2, "c"), (3, "fresh")]


def test_update_one_counts_affected_rows(conn):
    Access.insert_many(conn, "INSERT INTO address(street, city) VALUES(%s, %s)",
                       [("s", "x"), ("s", "y"), ("t", "z")])
    update = " UPDATE quintora.address\n        SET `city`=%s\n        WHERE `street`=%s;    "
    assert Access.update_one(conn, update, ("new", "s")) == 2
    assert Access.update_one(conn, update, ("new", "s")) == 0  # nothing changed
    assert Access.update_one(conn, update, ("new", "nobody")) == 0
    assert Access.update_one(conn, " DELETE FROM quintora.address  WHERE `id`=%s ; ", [3]) == 1


def test_many_operations_total_affected_rows(conn):
    assert Access.insert_many(conn, "INSERT INTO address(street) VALUES(%s)", [("a",), ["b"], ("c",)]) == 3
    assert Access.update_many(conn, "UPDATE address SET city=%s WHERE street=%s",
                              [("x", "a"), ("y", "b"), ("z", "nobody")]) == 2
    assert Access.update_many(conn, "DELETE FROM address WHERE id=%s", [(1,), (2,), (3,)]) == 3


@pytest.mark.parametrize("op", ["insert_many", "update_many"])
def test_empty_bulk_runs_nothing(op):
    assert getattr(Access, op)(Untouchable(), "INSERT INTO address(street) VALUES(%s)", []) == 0


def test_bulk_values_are_checked_before_the_first_row_is_written(conn, check):
    with pytest.raises(Error, match="placeholders"):
        Access.insert_many(conn, "INSERT INTO address(street) VALUES(%s)", [("a",), ("b", "extra")])
    with pytest.raises(TypeError, match="parameter 1"):
        Access.insert_many(conn, "INSERT INTO address(street) VALUES(%s)", [("a",), (object(),)])
    conn.commit()
    assert rows_of(check, "SELECT COUNT(*) FROM address") == ((0,),)


def test_operations_never_commit(conn, check):
    Access.insert_one(conn, "INSERT INTO address(street) VALUES(%s)", ("one",))
    Access.insert_many(conn, "INSERT INTO address(street) VALUES(%s)", [("two",), ("three",)])
    Access.update_one(conn, "UPDATE address SET city=%s", ("c",))
    Access.search(conn, "SELECT * FROM address", 0, street="one")
    Access.select(conn, "SELECT * FROM address")
    assert rows_of(check, "SELECT COUNT(*) FROM address") == ((0,),)
    conn.rollback()
    assert Access.select(conn, "SELECT COUNT(*) FROM address")[1] == [(0,)]


# ---------------------------------------------------------------- values byte for byte

TRICKY = {
    "quotes": "it's \"quoted\" `back` ''",
    "backslashes": "C:\\path\\to\\n\\x00 \\' \\\\",
    "nul": "before\x00after\x00",
    "sql-text": "x'); DROP TABLE user; -- ",
    "placeholders": "%s %% %d ? :name",
    "unicode": "naïve café – 中文 – \U0001F600 e\u0301",
    "control-and-blanks": "\t\r\n \x1a\x7f  ",
    "long": ("0123456789abcdef\U0001F600" * 6000),
}


@pytest.mark.parametrize("value", list(TRICKY.values()), ids=list(TRICKY))
def test_text_round_trips_exactly(conn, check, value):
    new_id = Access.insert_one(
        conn, "INSERT INTO session_variable_text(session_state_id, `key`, `value`) VALUES(%s, %s, %s)",
        (7, value[:200], value))
    labels, rows = Access.search(conn, "SELECT `id`, `key`, `value` FROM session_variable_text", 0,
                                 key=value[:200], value=value)
    assert labels == ["id", "key", "value"]
    assert rows == [(new_id, value[:200], value)]
    conn.commit()
    assert rows_of(check, "SELECT `value` FROM session_variable_text") == ((value,),)


def test_bytes_round_trip_exactly(conn):
    every_byte = bytes(range(256)) * 40
    for blob in (every_byte, bytearray(every_byte), memoryview(every_byte), b""):
        assert Access.select(conn, "SELECT %s", 0, (blob,))[1] == [(bytes(blob),)]


# ---------------------------------------------------------------- types in and out

NOW = datetime.datetime(2024, 2, 29, 23, 59, 58, 123456)


@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT %s", (None,), None),
    ("SELECT %s", (True,), 1),
    ("SELECT %s", (-(2 ** 63),), -(2 ** 63)),
    ("SELECT %s", (2 ** 64 - 1,), 2 ** 64 - 1),
    ("SELECT %s + 0", (2 ** 70,), decimal.Decimal(2 ** 70)),
    ("SELECT %s", (1.25,), 1.25),
    ("SELECT %s", (decimal.Decimal("-12.3400"),), decimal.Decimal("-12.3400")),
    ("SELECT %s", (decimal.Decimal("1E+3"),), decimal.Decimal("1000")),
    ("SELECT CAST(%s AS DATETIME(6))", (NOW,), NOW),
    ("SELECT CAST(%s AS DATE)", (NOW.date(),), NOW.date()),
    ("SELECT CAST(%s AS TIME(6))", (datetime.time(1, 2, 3, 4),), datetime.timedelta(hours=1, minutes=2,
                                                                                    seconds=3, microseconds=4)),
    ("SELECT CAST(%s AS TIME)", (datetime.timedelta(hours=-30, minutes=-5),),
     datetime.timedelta(hours=-30, minutes=-5)),
    ("SELECT CAST(0.1 AS FLOAT)", (), 0.1),
    ("SELECT 1e300 * 10", (), 1e301),
    ("SELECT CAST(255 AS UNSIGNED)", (), 255),
    ("SELECT CAST(1.50 AS DECIMAL(5,2))", (), decimal.Decimal("1.50")),
    ("SELECT X'00FF'", (), b"\x00\xff"),
    ("SELECT 'é'", (), "é"),
    ("SELECT CAST(NULL AS DATETIME)", (), None),
], ids=lambda v: v if isinstance(v, str) else None)
def test_type_mapping(conn, sql, params, expected):
    value = Access.select(conn, sql, 0, params)[1][0][0]
    assert value == expected and type(value) is type(expected)


def test_column_types_of_the_schema(conn):
    expiry = datetime.datetime(2030, 1, 2, 3, 4, 5)
    new_id = Access.insert_one(
        conn, "INSERT INTO user(username, active, expiry_time, signature) VALUES(%s, %s, %s, %s)",
        ("u", 1, expiry, "sig"))
    rec = Access.iter_object(*Access.search(conn, "SELECT * FROM `quintora`.user", 0, id=new_id))[0]
    assert type(rec) is dict
    assert rec["id"] == new_id and type(rec["id"]) is int
    assert rec["active"] == 1 and type(rec["active"]) is int  # TINYINT stays an int
    assert rec["expiry_time"] == expiry and rec["expiry_time"].tzinfo is None
    assert type(rec["create_time"]) is datetime.datetime and rec["update_time"] is None
    assert rec["username"] == "u" and rec["signature"] == "sig" and rec["first"] is None


def test_bit_column_reads_as_int(conn, scratch):
    Access.insert_many(conn, f"INSERT INTO {scratch}(h, flags) VALUES(%s, %s)", [("a", 5), ("b", 1023), ("c", None)])
    assert Access.search(conn, f"SELECT h, flags FROM {scratch}", 0, "h")[1] == [("a", 5), ("b", 1023), ("c", None)]


@pytest.mark.parametrize("value, exc, text", [
    (object(), TypeError, "parameter 1: cannot bind a value of type object"),
    ([1, 2], TypeError, "cannot bind a value of type list"),
    (float("nan"), ValueError, "not finite"),
    (float("inf"), ValueError, "not finite"),
    (decimal.Decimal("NaN"), ValueError, "not finite"),
    ("secret\ud800", ValueError, "UTF-8"),
])
def test_unbindable_values_are_refused_without_showing_them(conn, value, exc, text):
    with pytest.raises(exc) as info:
        Access.select(conn, "SELECT %s", 0, (value,))
    assert text in str(info.value) and "secret" not in str(info.value)


@pytest.mark.parametrize("values", ["ab", b"ab", {"a": 1}])
def test_value_sequence_must_be_a_sequence(conn, values):
    with pytest.raises(TypeError):
        Access.update_one(conn, "UPDATE address SET street=%s WHERE id=%s", values)


# ---------------------------------------------------------------- placeholders

@pytest.mark.parametrize("sql, params, expected", [
    ("SELECT '%s', %s", ("v",), ("%s", "v")),
    ('SELECT "it\'s %s", %s', ("v",), ("it's %s", "v")),
    ("SELECT 'a\\'%s', %s", ("v",), ("a'%s", "v")),
    ("SELECT `%s`.x, %s FROM (SELECT 1 AS x) AS `%s`", ("v",), (1, "v")),
    ("SELECT %s -- %s\n, 7 %% 4 /* %s */", ("v",), ("v", 3)),
    ("SELECT %s # %s", ("v",), ("v",)),
])
def test_placeholders_only_outside_literals_and_comments(conn, sql, params, expected):
    assert Access.select(conn, sql, 0, params)[1] == [expected]


@pytest.mark.parametrize("sql, params", [
    ("SELECT %s, %s", ("only one",)),
    ("SELECT %s", ()),
    ("SELECT 1", ("surplus",)),
    ("SELECT ?", ()),
])
def test_placeholder_count_mismatch_is_an_error(conn, sql, params):
    with pytest.raises(Error) as info:
        Access.select(conn, sql, 0, params)
    assert not isinstance(info.value, ValueError)
    assert "surplus" not in str(info.value) and "only one" not in str(info.value)


# ---------------------------------------------------------------- search

@pytest.fixture
def people(conn):
    rows = [("ann", "a@x", "Ann", None), ("bob", "b@x", "Bob", "B"), ("cat", "c@x", None, None),
            ("dan", "a@x", "Dan", "D"), ("eve", None, "Eve", None)]
    Access.insert_many(conn, "INSERT INTO user(username, email, first, middle) VALUES(%s, %s, %s, %s)", rows)
    return rows


SELECT_USERS = "SELECT `email`,`first`,`id`,`middle`,`username` FROM `quintora`.user"


@pytest.mark.parametrize("filters, expected", [
    ({}, ["ann", "bob", "cat", "dan", "eve"]),
    ({"email": "a@x"}, ["ann", "dan"]),
    ({"email": "a@x", "middle": None}, ["ann"]),
    ({"middle": None, "email": "a@x"}, ["ann"]),
    ({"email": None}, ["eve"]),
    ({"first": None, "middle": None}, ["cat"]),
    ({"username": "nobody"}, []),
    ({"id": 2}, ["bob"]),
])
def test_search_filters_are_null_safe_and_anded(conn, people, filters, expected):
    labels, rows = Access.search(conn, SELECT_USERS, 0, None, **filters)
    assert labels == ["email", "first", "id", "middle", "username"]
    assert sorted(r[4] for r in rows) == expected


@pytest.mark.parametrize("order_by, expected", [
    ("username", ["ann", "bob", "cat", "dan", "eve"]),
    ("-username", ["eve", "dan", "cat", "bob", "ann"]),
    (["email", "-id"], ["eve", "dan", "ann", "bob", "cat"]),
    (("-email", "username"), ["cat", "bob", "ann", "dan", "eve"]),
    ([], None),
])
def test_search_order_by(conn, people, order_by, expected):
    rows = Access.search(conn, SELECT_USERS, 0, order_by)[1]
    names = [r[4] for r in rows]
    assert names == expected if expected else sorted(names) == ["ann", "bob", "cat", "dan", "eve"]


@pytest.mark.parametrize("ending", [";", " ;  \n", "\n-- trailing note", " # note; more", " /* note */"])
def test_search_wraps_statements_whatever_their_ending(conn, people, ending):
    rows = Access.search(conn, SELECT_USERS + ending, 0, "-id", email="a@x")[1]
    assert [r[4] for r in rows] == ["dan", "ann"]


@pytest.mark.parametrize("chunk_size", [1, 2, 3, 5, 100])
def test_chunked_search_returns_every_row(conn, people, chunk_size):
    whole = Access.search(conn, SELECT_USERS, 0, "id")
    assert Access.search(conn, SELECT_USERS, chunk_size, "id") == whole
    assert Access.select(conn, SELECT_USERS + " ORDER BY id", chunk_size) == whole
    assert Access.search(conn, SELECT_USERS, chunk_size, "-id", email="a@x")[1] == [
        r for r in reversed(whole[1]) if r[0] == "a@x"]


def test_chunked_search_of_long_values(conn):
    values = [("k%d" % i, "v" * (20000 + i)) for i in range(7)]
    Access.insert_many(conn, "INSERT INTO session_variable_blob(`key`, `value`) VALUES(%s, %s)", values)
    rows = Access.search(conn, "SELECT `key`, `value` FROM session_variable_blob", 2, "key")[1]
    assert rows == values


def test_search_filter_named_after_a_reserved_word(conn):
    Access.insert_many(conn, "INSERT INTO session_variable_blob(session_state_id, `key`, `value`) "
                             "VALUES(%s, %s, %s)", [(1, "a", "x"), (1, "b", "y"), (2, "a", "z")])
    labels, rows = Access.search(
        conn, "SELECT `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` "
              "FROM `quintora`.session_variable_blob", 0, session_state_id=1, key="a")
    assert [dict(zip(labels, r))["value"] for r in rows] == ["x"]


def test_search_over_a_derived_detail_statement(conn):
    addr = Access.insert_one(conn, "INSERT INTO address(city) VALUES(%s)", ("Oslo",))
    Access.insert_many(conn, "INSERT INTO user(username, address_id) VALUES(%s, %s)", [("u1", addr), ("u2", None)])
    detail = (" select * from ( select `quintora`.`user`.*,`quintora`.`address`.`city` AS address_city \n"
              + " " * 41 + "from `quintora`.`user`\n" + " " * 41
              + "join quintora.address on quintora.user.address_id=quintora.address.id    ) t    ")
    labels, rows = Access.search(conn, detail, 0, None, address_city="Oslo")
    rec = Access.iter_object(labels, rows)
    assert [(r["username"], r["address_city"]) for r in rec] == [("u1", "Oslo")]


@pytest.fixture
def streets(conn, check):
    """Two addresses, also in a schema whose name holds a hyphen (the storage's schema rule keeps
    hyphens)."""
    rows = [("a", "x"), ("b", "y")]
    Access.insert_many(conn, "INSERT INTO address(street, city) VALUES(%s, %s)", rows)
    conn.commit()
    rows_of(check, "CREATE DATABASE IF NOT EXISTS `pondrel-scratch`")
    rows_of(check, "CREATE TABLE IF NOT EXISTS `pondrel-scratch`.`address` LIKE quintora.address")
    rows_of(check, "TRUNCATE TABLE `pondrel-scratch`.`address`")
    rows_of(check, "INSERT INTO `pondrel-scratch`.`address`(street, city) VALUES(%s, %s), (%s, %s)",
            [v for r in rows for v in r])
    return rows


@pytest.mark.parametrize("sql", [
    "SELECT `id` FROM `quintora`.address",
    "SELECT id FROM address;",
    " select `address`.`id` from quintora.`address`   ",
    "SELECT `id` FROM `pondrel-scratch`.address",
    "SELECT `id` FROM `pondrel-scratch`.`address`",
])
def test_search_filters_may_name_columns_a_plain_statement_does_not_select(conn, streets, sql):
    assert Access.search(conn, sql, 0, None, city="y") == (["id"], [(2,)])


@pytest.mark.parametrize("sql, filters, expected", [
    ("SELECT street s FROM address", {"s": "a"}, [("a",)]),
    ("SELECT city street FROM address", {"street": "y"}, [("y",)]),
    ("SELECT 'lit' FROM address", {"lit": "lit"}, [("lit",), ("lit",)]),
    ("SELECT 1 FROM address", {"1": 1}, [(1,), (1,)]),
    ("SELECT DISTINCT city FROM address", {"city": "x"}, [("x",)]),
    ("SELECT street AS city FROM address", {"city": "a"}, [("a",)]),
], ids=["alias", "alias-of-another-column", "text-literal", "number", "distinct", "as-alias"])
def test_search_filters_match_the_labels_a_statement_gives(conn, streets, sql, filters, expected):
    assert Access.search(conn, sql, 0, None, **filters)[1] == expected


@pytest.mark.parametrize("kwargs", [
    {"filters": {"user name": 1}},
    {"filters": {"id;DROP TABLE user": 1}},
    {"filters": {"`id`": 1}},
    {"filters": {"naïve": 1}},
    {"filters": {"id--": 1}},
    {"order_by": ""},
    {"order_by": "-"},
    {"order_by": "id DESC"},
    {"order_by": "id,username"},
    {"order_by": ["id", "user name"]},
    {"order_by": 5},
    {"order_by": ["id", None]},
])
def test_bad_filter_names_and_order_by_refused_before_any_sql(kwargs):
    with pytest.raises(ValueError):
        Access.search(Untouchable(), SELECT_USERS, 0, kwargs.get("order_by"), **kwargs.get("filters", {}))


# ---------------------------------------------------------------- select and iter_object

def test_select_binds_params_and_reports_labels(conn, people):
    labels, rows = Access.select(conn, "SELECT u.id, u.email AS mail FROM `quintora`.user u WHERE u.username = %s",
                                 0, ("bob",))
    assert labels == ["id", "mail"] and rows == [(2, "b@x")]
    assert Access.select(conn, "UPDATE user SET first = first WHERE id = %s", 0, [1]) == ([], [])


def test_iter_object_makes_plain_dicts():
    assert Access.iter_object(["a", "b"], [(1, 2), [3, None]]) == [{"a": 1, "b": 2}, {"a": 3, "b": None}]
    assert Access.iter_object(["a"], []) == []
    assert Access.iter_object(("a", "b"), iter([(1, 2)])) == [{"a": 1, "b": 2}]


# ---------------------------------------------------------------- error texts

@pytest.fixture
def scratch(check):
    """A table with a text primary key (for duplicate-key errors) and a BIT column."""
    rows_of(check, "CREATE DATABASE IF NOT EXISTS pondrel_scratch")
    rows_of(check, "CREATE TABLE IF NOT EXISTS pondrel_scratch.secret (h VARCHAR(400) PRIMARY KEY, n INT, "
                      "flags BIT(10))")
    rows_of(check, "TRUNCATE TABLE pondrel_scratch.secret")
    return "pondrel_scratch.secret"


def assert_hidden(err, secret):
    texts = [str(err), repr(err), *map(str, err.args)]
    for text in texts:
        assert secret not in text
        # nor any long piece of it (the server cuts long values short)
        assert not any(secret[i:i + 12] in text for i in range(0, len(secret) - 12))


@pytest.mark.parametrize("secret", [HASH, HASH * 5 + "tail", "it's \\ " + HASH], ids=["hash", "long", "quoted"])
def test_duplicate_key_error_hides_the_value(conn, scratch, secret):
    Access.insert_one(conn, f"INSERT INTO {scratch}(h) VALUES(%s)", (secret,))
    with pytest.raises(Error) as info:
        Access.insert_one(conn, f"INSERT INTO {scratch}(h) VALUES(%s)", (secret,))
    assert info.value.errno == 1062 and info.value.sqlstate == "23000"
    assert "Duplicate entry" in str(info.value) and "PRIMARY" in str(info.value)
    assert_hidden(info.value, secret)


@pytest.mark.parametrize("sql, params", [
    ("UPDATE user SET expiry_time=%s", (HASH,)),
    ("INSERT INTO user(username, active) VALUES(%s, %s)", ("x", HASH)),
    ("INSERT INTO user(reset_password_request_code) VALUES(%s)", (HASH * 3,)),
    ("INSERT INTO user(username, create_time) VALUES(%s, %s)", ("x", HASH.encode())),
    ("SELECT %s FROM no_such_table", (HASH,)),
], ids=["bad-datetime", "bad-integer", "too-long", "bad-datetime-bytes", "no-table"])
@pytest.mark.parametrize("shape", [tuple, list, iter], ids=["tuple", "list", "iterator"])
def test_statement_errors_hide_the_values(conn, sql, params, shape):
    Access.insert_one(conn, "INSERT INTO user(username) VALUES(%s)", ("present",))
    with pytest.raises(Error) as info:
        Access.update_one(conn, sql, shape(params))
    assert str(info.value)
    assert_hidden(info.value, HASH)


@pytest.mark.parametrize("shape", [list, iter], ids=["list", "iterator"])
def test_bulk_error_hides_the_failing_rows_values(conn, scratch, shape):
    with pytest.raises(Error) as info:
        Access.insert_many(conn, f"INSERT INTO {scratch}(h, n) VALUES(%s, %s)",
                           shape([("first", 1), iter([HASH, 2]), (HASH, 3)]))
    assert info.value.errno == 1062
    assert_hidden(info.value, HASH)
