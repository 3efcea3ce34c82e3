"""Round trips of the table layer on a real MariaDB: every table written, read back and searched.

Rows are checked with PyMySQL, independently of the component the layer runs its statements on.
"""
import datetime as dt
import inspect

import pytest

from corvane.session import Varnholt

TABLES = ["address", "user", "company", "database_connection", "legal_entity", "new_session_ids",
          "session_state", "session_variable_blob", "session_variable_text", "employee"]
SORTED_STYLE = {"user", "session_state", "session_variable_blob", "session_variable_text", "employee"}

T1 = dt.datetime(2024, 1, 2, 3, 4, 5)
T2 = dt.datetime(2025, 6, 7, 8, 9, 10)
QUOTED = "O'Brien \"the\" `tick`; -- \\ DROP TABLE x"
UNICODE = "Zürich 東京 🙂"


def session_variable_rows():
    return ({"is_expired": 0, "key": "theme", "session_state_id": 1, "update_time": T1, "value": QUOTED},
            {"is_expired": 1, "key": "lang", "session_state_id": 2, "update_time": T2, "value": UNICODE})


# Two rows per table, every column the class writes (id aside), quotes and Unicode among them.
SAMPLES = {
    "address": ({"street": QUOTED, "city": UNICODE, "country": "CH", "zip": "8001", "line2": None},
                {"street": "2 Main", "city": "Oslo", "country": "NO", "zip": "0150", "line2": "Apt 3"}),
    "user": ({"address_id": 7, "email": "ann@example.org", "first": "Ann", "fullname": UNICODE, "last": "Lee",
              "lg_img": "lg", "middle": None, "password": "$2b$12$abc'\"", "sm_img": "sm", "username": "ann"},
             {"address_id": None, "email": "bob@example.org", "first": QUOTED, "fullname": "Bob B", "last": "B",
              "lg_img": None, "middle": "M", "password": "other", "sm_img": None, "username": "bob"}),
    "company": ({"name": QUOTED, "description": UNICODE, "update_time": T1, "url": "https://a.example",
                 "create_user": "ann", "address_id": 3, "update_user": "bob", "legal_entity_id": 4},
                {"name": "Beta", "description": None, "update_time": T2, "url": None, "create_user": "cy",
                 "address_id": None, "update_user": None, "legal_entity_id": 5}),
    "database_connection": ({"name": "main", "host": "db.local", "user": "app", "password": QUOTED,
                             "db": "prod", "company_id": 2, "env": "live"},
                            {"name": UNICODE, "host": "127.0.0.1", "user": "ro", "password": "x", "db": "test",
                             "company_id": None, "env": None}),
    "legal_entity": ({"legal_name": UNICODE, "tax_id": "CHE-1", "owner_company_id": 1},
                     {"legal_name": QUOTED, "tax_id": None, "owner_company_id": 2}),
    "new_session_ids": ({"new_session_id": "a" * 64}, {"new_session_id": QUOTED}),
    "session_state": ({"cookie_id": "c" * 64, "expiry_time": T1, "host": "127.0.0.1", "host_type": "tcp",
                       "is_closed": 0, "is_loggedIn": 1, "port": "5555", "update_time": T2, "user_name": UNICODE},
                      {"cookie_id": QUOTED, "expiry_time": None, "host": None, "host_type": None,
                       "is_closed": 1, "is_loggedIn": 0, "port": None, "update_time": None, "user_name": None}),
    "session_variable_blob": session_variable_rows(),
    "session_variable_text": session_variable_rows(),
    "employee": ({"company_id": 1, "department_id": 2, "first": "Åsa", "last": "Öberg", "middle": None,
                  "role_id": 3, "title": QUOTED, "update_time": T1, "user_name": "asa"},
                 {"company_id": None, "department_id": 5, "first": "Bo", "last": UNICODE, "middle": "K",
                  "role_id": None, "title": "CTO", "update_time": None, "user_name": "bo"}),
}


def schema_of(name):
    return "quintora_fund_manager" if name == "employee" else "quintora"


def columns(name, op="insert"):
    """The column parameters of an operation, in order."""
    params = list(inspect.signature(getattr(getattr(Varnholt, name), op)).parameters)
    return params[1:-1]


def insert_values(name, row):
    return tuple(row[c] for c in columns(name))


def update_values(name, row, id):
    # the columns in their order, id last
    return insert_values(name, row) + (id,)


def upsert_values(name, row, id):
    return tuple(id if c == "id" else row[c] for c in columns(name, "insertupdate"))


@pytest.fixture
def rows_may_repeat(request, mariadb_server):
    """Some cases store two rows of one content. In `user` the schema's unique key on the user
    name forbids that, so it is lifted for such a case and put back (on an emptied table) after
    it. Request it before `conn`, so that it is put back once that connection is closed."""
    if request.node.callspec.params.get("name") != "user":
        yield
        return

    def run(*statements):
        with mariadb_server.connect() as db, db.cursor() as cur:
            cur.execute("SET SESSION lock_wait_timeout = 10")
            for statement in statements:
                cur.execute(statement)

    run("ALTER TABLE quintora.`user` DROP KEY username")
    try:
        yield
    finally:
        run("TRUNCATE TABLE quintora.`user`", "ALTER TABLE quintora.`user` ADD UNIQUE KEY username (username)")


@pytest.fixture
def conn(db_config):
    from pondrel.Connection import Connection
    c = Connection.create("mysql", db_config)
    yield c
    c.rollback()
    c.close()


@pytest.fixture
def check(mariadb_server):
    """Reads rows with PyMySQL (a connection of its own, autocommit on)."""
    class Check:
        def __init__(self):
            self.db = mariadb_server.connect()

        def rows(self, name, cols=None):
            cols = cols or ["id"] + columns(name)
            with self.db.cursor() as cur:
                cur.execute(f"SELECT {','.join('`%s`' % c for c in cols)} "
                            f"FROM `{schema_of(name)}`.`{name}` ORDER BY id")
                return [dict(zip(cols, r)) for r in cur.fetchall()]

        def row(self, name, id):
            found = [r for r in self.rows(name) if r["id"] == id]
            return found[0] if found else None

        def execute(self, sql, args=()):
            with self.db.cursor() as cur:
                cur.execute(sql, args)
                return cur.lastrowid

    c = Check()
    yield c
    c.db.close()


def labelled(result):
    labels, rows = result
    return [dict(zip(labels, r)) for r in rows]


# ---------------------------------------------------------------------------------------------
# writing one row at a time
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", TABLES)
def test_single_row_round_trip(conn, check, name):
    cls = getattr(Varnholt, name)
    r1, r2 = SAMPLES[name]

    first = cls.insert(conn, **r1)
    assert isinstance(first, int) and first > 0
    conn.commit()
    assert check.row(name, first) == {"id": first, **r1}

    assert cls.update(conn, id=first, **r2) == 1
    conn.commit()
    assert check.row(name, first) == {"id": first, **r2}

    # an upsert of an existing id changes that row and answers its id
    assert cls.insertupdate(conn, *upsert_values(name, r1, first)) == first
    conn.commit()
    assert check.rows(name) == [{"id": first, **r1}]

    # an upsert of a new id inserts it
    new_id = first + 100
    assert cls.insertupdate(conn, id=new_id, **r2) == new_id
    conn.commit()
    assert check.rows(name) == [{"id": first, **r1}, {"id": new_id, **r2}]

    assert cls.delete(conn, first) == 1
    assert cls.delete(conn, first) == 0
    conn.commit()
    assert check.rows(name) == [{"id": new_id, **r2}]


@pytest.mark.parametrize("name", TABLES)
def test_bulk_round_trip(rows_may_repeat, conn, check, name):
    cls = getattr(Varnholt, name)
    bulk = columns(name, "insert_multiple")[0]   # the class's plural parameter
    r1, r2 = SAMPLES[name]

    assert cls.insert_multiple(conn, [insert_values(name, r1), insert_values(name, r2)]) == 2
    conn.commit()
    assert check.rows(name) == [{"id": 1, **r1}, {"id": 2, **r2}]

    # swap the two rows' contents
    assert cls.update_multiple(conn, **{bulk: [update_values(name, r2, 1), update_values(name, r1, 2)]}) == 2
    conn.commit()
    assert check.rows(name) == [{"id": 1, **r2}, {"id": 2, **r1}]

    cls.insertupdate_multiple(conn, [upsert_values(name, r1, 1), upsert_values(name, r2, 50)])
    conn.commit()
    assert check.rows(name) == [{"id": 1, **r1}, {"id": 2, **r1}, {"id": 50, **r2}]

    assert cls.delete_multiple(conn, [(1,), (50,)]) == 2
    conn.commit()
    assert check.rows(name) == [{"id": 2, **r1}]

    # an empty list runs nothing and changes nothing
    for op in ("insert_multiple", "update_multiple", "insertupdate_multiple", "delete_multiple"):
        assert getattr(cls, op)(conn, []) == 0
    conn.commit()
    assert check.rows(name) == [{"id": 2, **r1}]


# ---------------------------------------------------------------------------------------------
# searches
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("name", TABLES)
def test_search_with_filters_and_ordering(rows_may_repeat, conn, name):
    cls = getattr(Varnholt, name)
    r1, r2 = SAMPLES[name]
    ids = [cls.insert(conn, **r) for r in (r1, r2, r1)]

    labels, rows = cls.search(conn)
    own = ["id"] + columns(name)
    if name in SORTED_STYLE:
        assert labels == sorted(own)        # exactly the class's columns, sorted by name
    else:
        assert set(own) <= set(labels)      # every column of the table
    assert sorted(r["id"] for r in labelled((labels, rows))) == ids

    # a filter on a column that tells the rows apart; None matches null-safe
    col = next(c for c in columns(name) if r1[c] != r2[c])
    found = labelled(cls.search(conn, **{col: r1[col]}))
    assert sorted(r["id"] for r in found) == [ids[0], ids[2]]
    assert all(r[col] == r1[col] for r in found)
    assert labelled(cls.search(conn, "quintora_fund_manager" if name == "employee" else "quintora", 1,
                               id=ids[1])) == labelled(cls.search(conn, id=ids[1]))

    # ordering: a parameter of the sorted style, a named argument passed on in the plain style
    newest_first = labelled(cls.search(conn, order_by="-id"))
    assert [r["id"] for r in newest_first] == sorted(ids, reverse=True)
    if name in SORTED_STYLE:
        assert [r["id"] for r in labelled(cls.search(conn, schema_of(name), 0, ["-id"], **{col: r1[col]}))] \
            == [ids[2], ids[0]]


@pytest.mark.parametrize("name,op,column", [
    ("new_session_ids", "search", "cookie_id"),       # a column of another table
    ("session_state", "search_detail", "user_id"),    # the joined user's own id is no alias field
    ("employee", "search_detail", "role_id_name"),
])
def test_filter_on_a_column_the_statement_does_not_yield_fails_in_the_database(conn, check, name, op, column):
    if name == "session_state":
        add(check, "quintora", "user", username="ann")
    getattr(Varnholt, name).insert(conn, **SAMPLES[name][0])
    with pytest.raises(Exception) as info:
        getattr(getattr(Varnholt, name), op)(conn, **{column: 1})
    assert not isinstance(info.value, (TypeError, ValueError))
    assert column in str(info.value)


# ---------------------------------------------------------------------------------------------
# detail searches through their joins
# ---------------------------------------------------------------------------------------------

def add(check, schema, table, **values):
    cols = ",".join(f"`{c}`" for c in values)
    marks = ",".join(["%s"] * len(values))
    return check.execute(f"INSERT INTO `{schema}`.`{table}` ({cols}) VALUES ({marks})", tuple(values.values()))


def detail_ids(cls, conn, **filters):
    return sorted(r["id"] for r in labelled(cls.search_detail(conn, **filters)))


@pytest.mark.parametrize("name", ["address", "new_session_ids"])
def test_detail_search_without_parents_returns_the_search_rows(conn, name):
    cls = getattr(Varnholt, name)
    for r in SAMPLES[name]:
        cls.insert(conn, **r)
    labels, rows = cls.search_detail(conn)
    assert (labels, sorted(rows)) == (cls.search(conn)[0], sorted(cls.search(conn)[1]))


def test_user_detail_joins_its_address(conn, check):
    a = add(check, "quintora", "address", street="S", city="Oslo", country="NO", zip="1", line2="L")
    u = Varnholt.user
    joined = u.insert(conn, a, "e1", "f", "fn", "l", None, None, "pw1", None, "ann")
    u.insert(conn, a + 99, "e2", "f", "fn", "l", None, None, "pw2", None, "dangling")
    u.insert(conn, None, "e3", "f", "fn", "l", None, None, "pw3", None, "none")
    assert len(u.search(conn)[1]) == 3
    (row,) = labelled(u.search_detail(conn))
    assert row["id"] == joined and row["password"] == "pw1"
    assert {k: row[k] for k in ("address_city", "address_country", "address_line2", "address_street",
                                "address_zip")} == {"address_city": "Oslo", "address_country": "NO",
                                                    "address_line2": "L", "address_street": "S", "address_zip": "1"}
    assert "address_id" in row and "create_time" in row   # every column of the table
    assert detail_ids(u, conn, address_city="Oslo") == [joined]
    assert detail_ids(u, conn, address_city="Bergen") == []


def test_company_detail_needs_both_parents(conn, check):
    le = add(check, "quintora", "legal_entity", legal_name="LE", tax_id="T", owner_company_id=5)
    a = add(check, "quintora", "address", street="S", city="C", country="K", zip="Z", line2="L2")
    c = Varnholt.company
    both = c.insert(conn, "both", "d", T1, "u", "cu", a, "uu", le)
    c.insert(conn, "no-address", "d", T1, "u", "cu", a + 99, "uu", le)
    c.insert(conn, "no-entity", "d", T1, "u", "cu", a, "uu", None)
    assert len(c.search(conn)[1]) == 3
    labels, rows = c.search_detail(conn)
    assert labels[-8:] == ["legal_entity_legal_name", "legal_entity_tax_id", "legal_entity_owner_company_id",
                           "address_zip", "address_line2", "address_street", "address_city", "address_country"]
    (row,) = [dict(zip(labels, r)) for r in rows]
    assert row["id"] == both and row["name"] == "both"
    assert [row[k] for k in labels[-8:]] == ["LE", "T", 5, "Z", "L2", "S", "C", "K"]


@pytest.mark.parametrize("name,fk", [("legal_entity", "owner_company_id"), ("database_connection", "company_id")])
def test_detail_joins_the_owning_company(conn, check, name, fk):
    co = add(check, "quintora", "company", name="Co", description="D", update_time=T2, url="U", create_user="cu",
             address_id=8, update_user="uu", legal_entity_id=9)
    cls = getattr(Varnholt, name)
    r1, r2 = SAMPLES[name]
    joined = cls.insert(conn, **{**r1, fk: co})
    cls.insert(conn, **{**r2, fk: co + 99})
    cls.insert(conn, **{**r2, fk: None})
    labels, rows = cls.search_detail(conn)
    assert labels[-9:] == ["company_name", "company_legal_entity_id", "company_description", "company_create_time",
                           "company_update_time", "company_url", "company_create_user", "company_address_id",
                           "company_update_user"]
    (row,) = [dict(zip(labels, r)) for r in rows]
    assert row["id"] == joined
    values = [row[k] for k in labels[-9:]]
    assert values[:3] == ["Co", 9, "D"] and values[4:] == [T2, "U", "cu", 8, "uu"]
    assert isinstance(row["company_create_time"], dt.datetime)   # a column no company operation writes
    if name == "database_connection":
        assert row["password"] == r1["password"]


def test_session_state_detail_joins_the_user_by_name(conn, check):
    add(check, "quintora", "user", username="ann", email="a@x", password="hash-ann", address_id=4)
    s = Varnholt.session_state
    r1, r2 = SAMPLES["session_state"]
    joined = s.insert(conn, **{**r1, "user_name": "ann"})
    s.insert(conn, **{**r1, "user_name": "nobody"})
    s.insert(conn, **r2)   # user_name null
    assert len(s.search(conn)[1]) == 3
    (row,) = labelled(s.search_detail(conn))
    assert row["id"] == joined
    assert (row["user_username"], row["user_password"], row["user_email"], row["user_address_id"]) == \
        ("ann", "hash-ann", "a@x", 4)
    assert isinstance(row["user_create_time"], dt.datetime)
    assert detail_ids(s, conn, user_username="ann", order_by="-id") == [joined]


@pytest.mark.parametrize("name", ["session_variable_blob", "session_variable_text"])
def test_session_variable_detail_joins_its_session(conn, check, name):
    sid = add(check, "quintora", "session_state", cookie_id="tok", host="h", host_type="tcp", port="9",
              is_closed=0, is_loggedIn=1, user_name="ann", expiry_time=T1, update_time=T2)
    cls = getattr(Varnholt, name)
    r1, r2 = SAMPLES[name]
    joined = cls.insert(conn, **{**r1, "session_state_id": sid})
    cls.insert(conn, **{**r2, "session_state_id": sid + 99})
    cls.insert(conn, **{**r2, "session_state_id": None})
    assert len(cls.search(conn)[1]) == 3
    (row,) = labelled(cls.search_detail(conn))
    assert row["id"] == joined and row["value"] == r1["value"] and row["update_time"] == r1["update_time"]
    assert {k: row["session_state_" + k] for k in ("cookie_id", "host", "host_type", "port", "is_closed",
                                                   "is_loggedIn", "user_name", "expiry_time", "update_time")} == \
        {"cookie_id": "tok", "host": "h", "host_type": "tcp", "port": "9", "is_closed": 0, "is_loggedIn": 1,
         "user_name": "ann", "expiry_time": T1, "update_time": T2}
    assert detail_ids(cls, conn, session_state_cookie_id="tok") == [joined]


def test_employee_detail_joins_three_parents_in_two_schemas(conn, check):
    co = add(check, "quintora", "company", name="Co", description="D", update_time=T1, url="U", create_user="cu",
             address_id=1, update_user="uu", legal_entity_id=2, industry_id=3, sector_id=4, sic="1234", cik="C1")
    dep = add(check, "quintora_fund_manager", "department", name="Dep", description="DD", company_id=co,
              update_time=T2)
    role = add(check, "quintora_fund_manager", "role", name="Boss", company_id=co)
    e = Varnholt.employee
    joined = e.insert(conn, co, dep, "A", "L", None, role, "T", T1, "a")
    e.insert(conn, co, dep, "B", "L", None, role + 99, "T", T1, "b")
    e.insert(conn, co, None, "C", "L", None, role, "T", T1, "c")
    e.insert(conn, co + 99, dep, "D", "L", None, role, "T", T1, "d")
    assert len(e.search(conn)[1]) == 4
    labels, rows = e.search_detail(conn)
    aliases = ["company_name", "company_description", "company_create_time", "company_update_time", "company_url",
               "company_create_user", "company_address_id", "company_update_user", "company_legal_entity_id",
               "company_industry_id", "company_sector_id", "company_sic", "company_cik", "department_create_time",
               "department_update_time", "department_name", "department_description", "department_company_id",
               "role_name", "role_company_id"]
    assert labels[-20:] == aliases
    (row,) = [dict(zip(labels, r)) for r in rows]
    assert row["id"] == joined and row["first"] == "A"
    assert (row["company_name"], row["company_update_time"], row["company_sic"], row["company_cik"],
            row["company_industry_id"], row["company_sector_id"]) == ("Co", T1, "1234", "C1", 3, 4)
    assert (row["department_name"], row["department_description"], row["department_company_id"],
            row["department_update_time"]) == ("Dep", "DD", co, T2)
    assert (row["role_name"], row["role_company_id"]) == ("Boss", co)
    assert detail_ids(e, conn, role_name="Boss", order_by=["-id"]) == [joined]


# ---------------------------------------------------------------------------------------------
# bad input on the real database
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("schema", ["quintora; DROP TABLE quintora.address; --", "quintora`.address; --"])
def test_schema_injection_reaches_no_statement(conn, check, schema):
    Varnholt.address.insert(conn, **SAMPLES["address"][0])
    conn.commit()
    with pytest.raises(ValueError):
        Varnholt.address.delete(conn, 1, schema)
    with pytest.raises(ValueError):
        Varnholt.address.search(conn, schema)
    conn.commit()
    assert check.rows("address") == [{"id": 1, **SAMPLES["address"][0]}]


def test_missing_arguments_run_nothing(conn, check):
    with pytest.raises(TypeError):
        Varnholt.legal_entity.insert(conn, "only a name")
    with pytest.raises(TypeError):
        Varnholt.legal_entity.update(conn, 1, "n", "t", 2, "quintora", "surplus")
    conn.commit()
    assert check.rows("legal_entity") == []


def test_a_schema_without_the_table_fails_in_the_database(conn):
    with pytest.raises(Exception) as info:
        Varnholt.address.search(conn, "quintora_fund_manager")
    assert not isinstance(info.value, (TypeError, ValueError))
    assert "address" in str(info.value)


@pytest.mark.parametrize("op", ["insert", "insert_multiple"])
def test_the_layer_leaves_the_transaction_to_the_caller(conn, check, op):
    row = SAMPLES["employee"][0]
    if op == "insert":
        Varnholt.employee.insert(conn, **row)
    else:
        Varnholt.employee.insert_multiple(conn, [insert_values("employee", row)] * 2)
    assert len(Varnholt.employee.search(conn)[1]) >= 1   # visible to its own connection
    assert check.rows("employee") == []                     # nothing committed
    conn.rollback()
    assert Varnholt.employee.search(conn)[1] == []
    assert check.rows("employee") == []
