"""The table layer's statements, argument binding and calls of the component, without a database.

A recorder takes the place of the component's operations on `Access`; every test compares the
statement text byte for byte and the values exactly as they are handed on.
"""
import inspect

import pytest

from corvane.session import Varnholt

P8 = " " * 8
P41 = " " * 41
P49 = " " * 49

CLASS_ORDER = ["address", "user", "company", "database_connection", "legal_entity", "new_session_ids",
               "session_state", "session_variable_blob", "session_variable_text", "employee"]
OPERATIONS = ["insert", "update", "insertupdate", "delete", "search", "search_detail", "insert_multiple",
              "update_multiple", "insertupdate_multiple", "delete_multiple"]

NINE_COMPANY_FIELDS = (
    "`quintora`.`company`.`name` AS company_name,"
    "`quintora`.`company`.`legal_entity_id` AS company_legal_entity_id,"
    "`quintora`.`company`.`description` AS company_description,"
    "`quintora`.`company`.`create_time` AS company_create_time,"
    "`quintora`.`company`.`update_time` AS company_update_time,"
    "`quintora`.`company`.`url` AS company_url,"
    "`quintora`.`company`.`create_user` AS company_create_user,"
    "`quintora`.`company`.`address_id` AS company_address_id,"
    "`quintora`.`company`.`update_user` AS company_update_user")

SESSION_STATE_FIELDS = (
    "`quintora`.`session_state`.`cookie_id` AS session_state_cookie_id,"
    "`quintora`.`session_state`.`create_time` AS session_state_create_time,"
    "`quintora`.`session_state`.`expiry_time` AS session_state_expiry_time,"
    "`quintora`.`session_state`.`host` AS session_state_host,"
    "`quintora`.`session_state`.`host_type` AS session_state_host_type,"
    "`quintora`.`session_state`.`is_closed` AS session_state_is_closed,"
    "`quintora`.`session_state`.`is_loggedIn` AS session_state_is_loggedIn,"
    "`quintora`.`session_state`.`port` AS session_state_port,"
    "`quintora`.`session_state`.`update_time` AS session_state_update_time,"
    "`quintora`.`session_state`.`user_name` AS session_state_user_name")


def session_variable(table):
    # the two session variable classes share one card; only the table name differs
    return dict(
        style="sorted", schema="quintora", bulk=table + "s",
        insert_params=["is_expired", "key", "session_state_id", "update_time", "value"],
        update_params=["id", "is_expired", "key", "session_state_id", "update_time", "value"],
        update_values=["is_expired", "key", "session_state_id", "update_time", "value", "id"],
        insert=" INSERT INTO {S}." + table
        + "(`is_expired`,`key`,`session_state_id`,`update_time`,`value`) VALUES(%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}." + table
        + "(`id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value`) VALUES(%s,%s,%s,%s,%s,%s)\n" + P41
        + "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),is_expired=VALUES(is_expired),`key`=VALUES(`key`),"
          "session_state_id=VALUES(session_state_id),update_time=VALUES(update_time),value=VALUES(value)",
        update=" UPDATE {S}." + table + "\n" + P41
        + "SET `is_expired`=%s,`key`=%s,`session_state_id`=%s,`update_time`=%s,`value`=%s\n" + P41
        + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}." + table + "  WHERE `id`=%s ; ",
        search="select `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` from `{S}`." + table,
        search_detail=" select * from ( select `{S}`.`" + table + "`.*," + SESSION_STATE_FIELDS + " \n" + P41
        + "from `{S}`.`" + table + "`\n" + P41
        + "join quintora.session_state on quintora." + table + ".session_state_id=quintora.session_state.id"
        + "    ) t    ",
    )


# The table cards as the statements and parameter lists must come out, written out in full.
# "{S}" stands for the schema argument.
CARDS = {
    "address": dict(
        style="plain", schema="quintora", bulk="addresss",
        insert_params=["street", "city", "country", "zip", "line2"],
        update_params=["id", "street", "city", "country", "zip", "line2"],
        update_values=["street", "city", "country", "zip", "line2", "id"],
        insert=" INSERT INTO {S}.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.address(`id`,`street`,`city`,`country`,`zip`,`line2`) "
        "VALUES(%s,%s,%s,%s,%s,%s)\n" + P8
        + "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),street=VALUES(street),city=VALUES(city),"
          "country=VALUES(country),zip=VALUES(zip),line2=VALUES(line2)",
        update=" UPDATE {S}.address\n" + P8 + "SET `street`=%s,`city`=%s,`country`=%s,`zip`=%s,`line2`=%s\n" + P8
        + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.address  WHERE `id`=%s; ",
        search="select * from `{S}`.address",
        search_detail=" select `{S}`.`address`.* \n" + P8 + "from `{S}`.`address`\n" + P8,
    ),
    "user": dict(
        style="sorted", schema="quintora", bulk="users",
        insert_params=["address_id", "email", "first", "fullname", "last", "lg_img", "middle", "password",
                       "sm_img", "username"],
        update_params=["address_id", "email", "first", "fullname", "id", "last", "lg_img", "middle", "password",
                       "sm_img", "username"],
        update_values=["address_id", "email", "first", "fullname", "last", "lg_img", "middle", "password",
                       "sm_img", "username", "id"],
        insert=" INSERT INTO {S}.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,`middle`,"
        "`password`,`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.user(`address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,"
        "`middle`,`password`,`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)\n" + P41
        + "ON DUPLICATE KEY UPDATE address_id=VALUES(address_id),email=VALUES(email),first=VALUES(first),"
          "fullname=VALUES(fullname),id=LAST_INSERT_ID(id),last=VALUES(last),lg_img=VALUES(lg_img),"
          "middle=VALUES(middle),password=VALUES(password),sm_img=VALUES(sm_img),username=VALUES(username)",
        update=" UPDATE {S}.user\n" + P41
        + "SET `address_id`=%s,`email`=%s,`first`=%s,`fullname`=%s,`last`=%s,`lg_img`=%s,`middle`=%s,"
          "`password`=%s,`sm_img`=%s,`username`=%s\n" + P41 + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.user  WHERE `id`=%s ; ",
        search="select `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,"
        "`sm_img`,`username` from `{S}`.user",
        search_detail=" select * from ( select `{S}`.`user`.*,`quintora`.`address`.`city` AS address_city,"
        "`quintora`.`address`.`country` AS address_country,`quintora`.`address`.`line2` AS address_line2,"
        "`quintora`.`address`.`street` AS address_street,`quintora`.`address`.`zip` AS address_zip \n" + P41
        + "from `{S}`.`user`\n" + P41 + "join quintora.address on quintora.user.address_id=quintora.address.id"
        + "    ) t    ",
    ),
    "company": dict(
        style="plain", schema="quintora", bulk="companys",
        insert_params=["name", "description", "update_time", "url", "create_user", "address_id", "update_user",
                       "legal_entity_id"],
        update_params=["name", "description", "update_time", "url", "create_user", "address_id", "update_user",
                       "id", "legal_entity_id"],
        update_values=["name", "description", "update_time", "url", "create_user", "address_id", "update_user",
                       "legal_entity_id", "id"],
        insert=" INSERT INTO {S}.company(`name`,`description`,`update_time`,`url`,`create_user`,`address_id`,"
        "`update_user`,`legal_entity_id`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.company(`name`,`description`,`update_time`,`url`,`create_user`,"
        "`address_id`,`update_user`,`id`,`legal_entity_id`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)\n" + P8
        + "ON DUPLICATE KEY UPDATE name=VALUES(name),description=VALUES(description),"
          "update_time=VALUES(update_time),url=VALUES(url),create_user=VALUES(create_user),"
          "address_id=VALUES(address_id),update_user=VALUES(update_user),id=LAST_INSERT_ID(id),"
          "legal_entity_id=VALUES(legal_entity_id)",
        update=" UPDATE {S}.company\n" + P8
        + "SET `name`=%s,`description`=%s,`update_time`=%s,`url`=%s,`create_user`=%s,`address_id`=%s,"
          "`update_user`=%s,`legal_entity_id`=%s\n" + P8 + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.company  WHERE `id`=%s; ",
        search="select * from `{S}`.company",
        search_detail=" select `{S}`.`company`.*,"
        "`quintora`.`legal_entity`.`legal_name` AS legal_entity_legal_name,"
        "`quintora`.`legal_entity`.`tax_id` AS legal_entity_tax_id,"
        "`quintora`.`legal_entity`.`owner_company_id` AS legal_entity_owner_company_id,"
        "`quintora`.`address`.`zip` AS address_zip,"
        "`quintora`.`address`.`line2` AS address_line2,"
        "`quintora`.`address`.`street` AS address_street,"
        "`quintora`.`address`.`city` AS address_city,"
        "`quintora`.`address`.`country` AS address_country \n" + P8
        + "from `{S}`.`company`\n" + P8
        + "join quintora.legal_entity on quintora.company.legal_entity_id=quintora.legal_entity.id\n" + P8
        + "join quintora.address on quintora.company.address_id=quintora.address.id" + P8,
    ),
    "database_connection": dict(
        style="plain", schema="quintora", bulk="database_connections",
        insert_params=["name", "host", "user", "password", "db", "company_id", "env"],
        update_params=["id", "name", "host", "user", "password", "db", "company_id", "env"],
        update_values=["name", "host", "user", "password", "db", "company_id", "env", "id"],
        insert=" INSERT INTO {S}.database_connection(`name`,`host`,`user`,`password`,`db`,`company_id`,`env`) "
        "VALUES(%s,%s,%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.database_connection(`id`,`name`,`host`,`user`,`password`,`db`,"
        "`company_id`,`env`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s)\n" + P8
        + "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),name=VALUES(name),host=VALUES(host),user=VALUES(user),"
          "password=VALUES(password),db=VALUES(db),company_id=VALUES(company_id),env=VALUES(env)",
        update=" UPDATE {S}.database_connection\n" + P8
        + "SET `name`=%s,`host`=%s,`user`=%s,`password`=%s,`db`=%s,`company_id`=%s,`env`=%s\n" + P8
        + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.database_connection  WHERE `id`=%s; ",
        search="select * from `{S}`.database_connection",
        search_detail=" select `{S}`.`database_connection`.*," + NINE_COMPANY_FIELDS + " \n" + P8
        + "from `{S}`.`database_connection`\n" + P8
        + "join quintora.company on quintora.database_connection.company_id=quintora.company.id" + P8,
    ),
    "legal_entity": dict(
        style="plain", schema="quintora", bulk="legal_entitys",
        insert_params=["legal_name", "tax_id", "owner_company_id"],
        update_params=["id", "legal_name", "tax_id", "owner_company_id"],
        update_values=["legal_name", "tax_id", "owner_company_id", "id"],
        insert=" INSERT INTO {S}.legal_entity(`legal_name`,`tax_id`,`owner_company_id`) VALUES(%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.legal_entity(`id`,`legal_name`,`tax_id`,`owner_company_id`) "
        "VALUES(%s,%s,%s,%s)\n" + P8
        + "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),legal_name=VALUES(legal_name),tax_id=VALUES(tax_id),"
          "owner_company_id=VALUES(owner_company_id)",
        update=" UPDATE {S}.legal_entity\n" + P8 + "SET `legal_name`=%s,`tax_id`=%s,`owner_company_id`=%s\n" + P8
        + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.legal_entity  WHERE `id`=%s; ",
        search="select * from `{S}`.legal_entity",
        search_detail=" select `{S}`.`legal_entity`.*," + NINE_COMPANY_FIELDS + " \n" + P8
        + "from `{S}`.`legal_entity`\n" + P8
        + "join quintora.company on quintora.legal_entity.owner_company_id=quintora.company.id" + P8,
    ),
    "new_session_ids": dict(
        style="plain", schema="quintora", bulk="new_session_idss",
        insert_params=["new_session_id"],
        update_params=["id", "new_session_id"],
        update_values=["new_session_id", "id"],
        insert=" INSERT INTO {S}.new_session_ids(`new_session_id`) VALUES(%s)",
        insertupdate=" INSERT INTO {S}.new_session_ids(`id`,`new_session_id`) VALUES(%s,%s)\n" + P8
        + "ON DUPLICATE KEY UPDATE id=LAST_INSERT_ID(id),new_session_id=VALUES(new_session_id)",
        update=" UPDATE {S}.new_session_ids\n" + P8 + "SET `new_session_id`=%s\n" + P8 + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.new_session_ids  WHERE `id`=%s; ",
        search="select * from `{S}`.new_session_ids",
        search_detail=" select `{S}`.`new_session_ids`.* \n" + P8 + "from `{S}`.`new_session_ids`\n" + P8,
    ),
    "session_state": dict(
        style="sorted", schema="quintora", bulk="session_states",
        insert_params=["cookie_id", "expiry_time", "host", "host_type", "is_closed", "is_loggedIn", "port",
                       "update_time", "user_name"],
        update_params=["cookie_id", "expiry_time", "host", "host_type", "id", "is_closed", "is_loggedIn", "port",
                       "update_time", "user_name"],
        update_values=["cookie_id", "expiry_time", "host", "host_type", "is_closed", "is_loggedIn", "port",
                       "update_time", "user_name", "id"],
        insert=" INSERT INTO {S}.session_state(`cookie_id`,`expiry_time`,`host`,`host_type`,`is_closed`,"
        "`is_loggedIn`,`port`,`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.session_state(`cookie_id`,`expiry_time`,`host`,`host_type`,`id`,"
        "`is_closed`,`is_loggedIn`,`port`,`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)\n" + P41
        + "ON DUPLICATE KEY UPDATE cookie_id=VALUES(cookie_id),expiry_time=VALUES(expiry_time),host=VALUES(host),"
          "host_type=VALUES(host_type),id=LAST_INSERT_ID(id),is_closed=VALUES(is_closed),"
          "is_loggedIn=VALUES(is_loggedIn),port=VALUES(port),update_time=VALUES(update_time),"
          "user_name=VALUES(user_name)",
        update=" UPDATE {S}.session_state\n" + P41
        + "SET `cookie_id`=%s,`expiry_time`=%s,`host`=%s,`host_type`=%s,`is_closed`=%s,`is_loggedIn`=%s,"
          "`port`=%s,`update_time`=%s,`user_name`=%s\n" + P41 + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.session_state  WHERE `id`=%s ; ",
        search="select `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,"
        "`update_time`,`user_name` from `{S}`.session_state",
        search_detail=" select * from ( select `{S}`.`session_state`.*,"
        "`quintora`.`user`.`address_id` AS user_address_id,`quintora`.`user`.`create_time` AS user_create_time,"
        "`quintora`.`user`.`email` AS user_email,`quintora`.`user`.`first` AS user_first,"
        "`quintora`.`user`.`fullname` AS user_fullname,`quintora`.`user`.`last` AS user_last,"
        "`quintora`.`user`.`lg_img` AS user_lg_img,`quintora`.`user`.`middle` AS user_middle,"
        "`quintora`.`user`.`password` AS user_password,`quintora`.`user`.`sm_img` AS user_sm_img,"
        "`quintora`.`user`.`username` AS user_username \n" + P41
        + "from `{S}`.`session_state`\n" + P41
        + "join quintora.user on quintora.session_state.user_name=quintora.user.username    ) t    ",
    ),
    "session_variable_blob": session_variable("session_variable_blob"),
    "session_variable_text": session_variable("session_variable_text"),
    "employee": dict(
        style="sorted", schema="quintora_fund_manager", bulk="employees",
        insert_params=["company_id", "department_id", "first", "last", "middle", "role_id", "title",
                       "update_time", "user_name"],
        update_params=["company_id", "department_id", "first", "id", "last", "middle", "role_id", "title",
                       "update_time", "user_name"],
        update_values=["company_id", "department_id", "first", "last", "middle", "role_id", "title",
                       "update_time", "user_name", "id"],
        insert=" INSERT INTO {S}.employee(`company_id`,`department_id`,`first`,`last`,`middle`,`role_id`,`title`,"
        "`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)",
        insertupdate=" INSERT INTO {S}.employee(`company_id`,`department_id`,`first`,`id`,`last`,`middle`,"
        "`role_id`,`title`,`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)\n" + P41
        + "ON DUPLICATE KEY UPDATE company_id=VALUES(company_id),department_id=VALUES(department_id),"
          "first=VALUES(first),id=LAST_INSERT_ID(id),last=VALUES(last),middle=VALUES(middle),"
          "role_id=VALUES(role_id),title=VALUES(title),update_time=VALUES(update_time),user_name=VALUES(user_name)",
        update=" UPDATE {S}.employee\n" + P41
        + "SET `company_id`=%s,`department_id`=%s,`first`=%s,`last`=%s,`middle`=%s,`role_id`=%s,`title`=%s,"
          "`update_time`=%s,`user_name`=%s\n" + P41 + "WHERE `id`=%s;    ",
        delete=" DELETE FROM {S}.employee  WHERE `id`=%s ; ",
        search="select `company_id`,`department_id`,`first`,`id`,`last`,`middle`,`role_id`,`title`,"
        "`update_time`,`user_name` from `{S}`.employee",
        search_detail=" select * from ( select `{S}`.`employee`.*,"
        "`quintora`.`company`.`name` AS company_name,`quintora`.`company`.`description` AS company_description,"
        "`quintora`.`company`.`create_time` AS company_create_time,"
        "`quintora`.`company`.`update_time` AS company_update_time,`quintora`.`company`.`url` AS company_url,"
        "`quintora`.`company`.`create_user` AS company_create_user,"
        "`quintora`.`company`.`address_id` AS company_address_id,"
        "`quintora`.`company`.`update_user` AS company_update_user,"
        "`quintora`.`company`.`legal_entity_id` AS company_legal_entity_id,"
        "`quintora`.`company`.`industry_id` AS company_industry_id,"
        "`quintora`.`company`.`sector_id` AS company_sector_id,`quintora`.`company`.`sic` AS company_sic,"
        "`quintora`.`company`.`cik` AS company_cik,"
        "`quintora_fund_manager`.`department`.`create_time` AS department_create_time,"
        "`quintora_fund_manager`.`department`.`update_time` AS department_update_time,"
        "`quintora_fund_manager`.`department`.`name` AS department_name,"
        "`quintora_fund_manager`.`department`.`description` AS department_description,"
        "`quintora_fund_manager`.`department`.`company_id` AS department_company_id,"
        "`quintora_fund_manager`.`role`.`name` AS role_name,"
        "`quintora_fund_manager`.`role`.`company_id` AS role_company_id \n" + P41
        + "from `{S}`.`employee`\n" + P41
        + "join quintora.company on quintora_fund_manager.employee.company_id=quintora.company.id\n" + P49
        + "join quintora_fund_manager.department on "
          "quintora_fund_manager.employee.department_id=quintora_fund_manager.department.id\n" + P49
        + "join quintora_fund_manager.role on quintora_fund_manager.employee.role_id=quintora_fund_manager.role.id"
        + "    ) t    ",
    ),
}

ROW_OPS = {  # operation -> component operation, its statement
    "insert": ("insert_one", "insert"),
    "update": ("update_one", "update"),
    "insertupdate": ("insert_one", "insertupdate"),
    "delete": ("update_one", "delete"),
}
BULK_OPS = {
    "insert_multiple": ("insert_many", "insert"),
    "update_multiple": ("update_many", "update"),
    "insertupdate_multiple": ("insert_many", "insertupdate"),
    "delete_multiple": ("update_many", "delete"),
}
COMPONENT_OPS = ["insert_one", "update_one", "insert_many", "update_many", "search"]


def text(name, kind, schema):
    return CARDS[name][kind].replace("{S}", schema)


def column_params(name, op):
    card = CARDS[name]
    return {"insert": card["insert_params"], "delete": ["id"]}.get(op, card["update_params"])


def expected_values(name, op):
    card = CARDS[name]
    return {"insert": card["insert_params"], "update": card["update_values"],
            "insertupdate": card["update_params"], "delete": ["id"]}[op]


class Recorder:
    """Stands in for the component's operations: records each call, answers a fresh token."""

    def __init__(self):
        self.calls = []
        self.raises = None

    def op(self, name):
        def operation(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if self.raises is not None:
                raise self.raises
            result = object()
            self.results.append(result)
            return result
        return operation

    results = None

    def only(self):
        assert len(self.calls) == 1, self.calls
        return self.calls[0]


@pytest.fixture
def rec(monkeypatch):
    r = Recorder()
    r.results = []
    for name in COMPONENT_OPS:
        monkeypatch.setattr(Varnholt.Access, name, staticmethod(r.op(name)), raising=False)
    return r


CONN = object()

# (how the schema is given, the schema the text must carry); None: omitted, the default applies
SCHEMA_CASES = [(None, None), ("positional", "other_db"), ("named", "my-db$2"), ("named", "")]


def call_row_op(cls, op, name, how, schema):
    values = [f"v-{p}" for p in column_params(name, op)]
    fn = getattr(cls, op)
    if how is None:
        return fn(CONN, *values)
    if how == "positional":
        return fn(CONN, *values, schema)
    return fn(CONN, *values, use_schema_name=schema)


# ---------------------------------------------------------------------------------------------
# module and classes
# ---------------------------------------------------------------------------------------------

def test_module_binds_access_and_creates_the_classes_in_order():
    import pondrel.Access
    assert Varnholt.Access is pondrel.Access.Access
    names = [n for n in vars(Varnholt) if not n.startswith("__")]
    assert names == ["Access", "_sanitize_schema_name"] + CLASS_ORDER
    for name in CLASS_ORDER:
        cls = getattr(Varnholt, name)
        assert isinstance(cls, type) and cls.__name__ == name and cls.__bases__ == (Varnholt.Access,)
        assert cls.__module__ == "corvane.session.Varnholt"
        own = sorted(n for n in vars(cls) if not n.startswith("__"))
        assert own == sorted(OPERATIONS)
        for op in OPERATIONS:
            assert isinstance(vars(cls)[op], staticmethod)
            fn = getattr(cls, op)
            assert fn.__qualname__ == f"{name}.{op}" and fn.__name__ == op


@pytest.mark.parametrize("name", CLASS_ORDER)
def test_parameter_lists(name):
    card = CARDS[name]
    cls = getattr(Varnholt, name)
    D = card["schema"]
    search = [("conn", None), ("use_schema_name", D), ("chunk_size", 0)]
    if card["style"] == "sorted":
        search.append(("order_by", None))
    search.append(("kwargs", "VAR_KEYWORD"))
    expected = {
        "insert": [("conn", None)] + [(p, None) for p in card["insert_params"]] + [("use_schema_name", D)],
        "update": [("conn", None)] + [(p, None) for p in card["update_params"]] + [("use_schema_name", D)],
        "insertupdate": [("conn", None)] + [(p, None) for p in card["update_params"]] + [("use_schema_name", D)],
        "delete": [("conn", None), ("id", None), ("use_schema_name", D)],
        "search": search,
        "search_detail": search,
        "insert_multiple": [("conn", None), (card["bulk"], None), ("use_schema_name", D)],
        "update_multiple": [("conn", None), (card["bulk"], None), ("use_schema_name", D)],
        "insertupdate_multiple": [("conn", None), (card["bulk"], None), ("use_schema_name", D)],
        "delete_multiple": [("conn", None), ("args", None), ("use_schema_name", D)],
    }
    for op, params in expected.items():
        sig = inspect.signature(getattr(cls, op))
        got = []
        for p in sig.parameters.values():
            if p.kind is p.VAR_KEYWORD:
                got.append((p.name, "VAR_KEYWORD"))
            else:
                assert p.kind is p.POSITIONAL_OR_KEYWORD
                got.append((p.name, None if p.default is p.empty else p.default))
        assert got == params, op


# ---------------------------------------------------------------------------------------------
# statements and values
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("how,schema", SCHEMA_CASES)
@pytest.mark.parametrize("op", list(ROW_OPS))
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_row_operations(rec, name, op, how, schema):
    cls = getattr(Varnholt, name)
    result = call_row_op(cls, op, name, how, schema)
    component, kind = ROW_OPS[op]
    S = CARDS[name]["schema"] if how is None else schema
    call = rec.only()
    assert call[0] == component
    assert call[1][0] is CONN
    assert call[1][1] == text(name, kind, S)
    assert call[1][2] == tuple(f"v-{p}" for p in expected_values(name, op))
    assert call[2] == {}
    assert result is rec.results[0]


@pytest.mark.parametrize("op", list(ROW_OPS))
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_named_arguments_bind_as_positional_ones(rec, name, op):
    cls = getattr(Varnholt, name)
    params = column_params(name, op)
    getattr(cls, op)(CONN, *[f"v-{p}" for p in params], "s1")
    # every argument by name, in reverse order
    named = {p: f"v-{p}" for p in reversed(params)}
    getattr(cls, op)(use_schema_name="s1", conn=CONN, **named)
    assert rec.calls[0] == rec.calls[1]


@pytest.mark.parametrize("op", list(BULK_OPS))
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_bulk_operations_hand_the_list_on_unchanged(rec, name, op):
    cls = getattr(Varnholt, name)
    component, kind = BULK_OPS[op]
    bulk = [("a",), ("b",)]
    result = getattr(cls, op)(CONN, bulk)
    empty = []
    param = "args" if op == "delete_multiple" else CARDS[name]["bulk"]
    getattr(cls, op)(conn=CONN, use_schema_name="x-1", **{param: empty})
    (c1, a1, k1), (c2, a2, k2) = rec.calls
    assert c1 == c2 == component and k1 == k2 == {}
    assert a1[0] is CONN and a1[1] == text(name, kind, CARDS[name]["schema"]) and a1[2] is bulk
    assert a2[0] is CONN and a2[1] == text(name, kind, "x-1") and a2[2] is empty
    assert bulk == [("a",), ("b",)] and empty == []
    assert result is rec.results[0]


@pytest.mark.parametrize("op", ["search", "search_detail"])
@pytest.mark.parametrize("name", CLASS_ORDER)
def test_searches(rec, name, op):
    card = CARDS[name]
    sorted_style = card["style"] == "sorted"
    fn = getattr(getattr(Varnholt, name), op)
    D = card["schema"]
    order = object()

    result = fn(CONN)
    fn(CONN, use_schema_name="other")
    if sorted_style:
        fn(CONN, "other", 50, order, id=3, key="k")
        fn(CONN, order_by=order, chunk_size=7, username=None)
    else:
        fn(CONN, "other", 50, id=3, key="k")
        # no order_by parameter in the plain style: the name travels on as one of the filters
        fn(CONN, order_by=order, chunk_size=7, username=None)

    head = (CONN,)
    tail = (None,) if sorted_style else ()
    assert rec.calls[0] == ("search", head + (text(name, op, D), 0) + tail, {})
    assert rec.calls[1] == ("search", head + (text(name, op, "other"), 0) + tail, {})
    if sorted_style:
        assert rec.calls[2] == ("search", head + (text(name, op, "other"), 50, order), {"id": 3, "key": "k"})
        assert rec.calls[3] == ("search", head + (text(name, op, D), 7, order), {"username": None})
    else:
        assert rec.calls[2] == ("search", head + (text(name, op, "other"), 50), {"id": 3, "key": "k"})
        assert rec.calls[3] == ("search", head + (text(name, op, D), 7), {"order_by": order, "username": None})
    assert result is rec.results[0]


def test_filters_keep_their_order_and_names(rec):
    Varnholt.user.search(CONN, zeta=1, alpha=2, kwargs=3, conn_id=4)
    assert list(rec.only()[2].items()) == [("zeta", 1), ("alpha", 2), ("kwargs", 3), ("conn_id", 4)]


@pytest.mark.parametrize("name", ["address", "session_state", "employee"])
def test_values_are_passed_as_given(rec, name):
    cls = getattr(Varnholt, name)
    odd = [b"\x00\xff", "it's \"quoted\" `x`; --", "Zürich 東京 🙂", None, 3.5, {"k": [1]}, 0, True, -1, ""]
    params = CARDS[name]["update_params"]
    values = [odd[i % len(odd)] for i in range(len(params))]
    cls.insertupdate(CONN, *values)
    got = rec.only()[1][2]
    assert len(got) == len(values) and all(g is v for g, v in zip(got, values))


def test_texts_are_built_per_call_and_detail_joins_keep_their_schemas(rec):
    Varnholt.session_variable_blob.search_detail(CONN, "elsewhere")
    Varnholt.session_variable_text.search_detail(CONN, "elsewhere")
    blob, txt = rec.calls[0][1][1], rec.calls[1][1][1]
    assert blob.replace("session_variable_blob", "session_variable_text") == txt
    # the caller's schema reaches the own-table selection and FROM only
    assert blob.count("`elsewhere`") == 2 and "quintora.session_variable_blob.session_state_id" in blob


# ---------------------------------------------------------------------------------------------
# the component: looked up when each call runs, failures passed through
# ---------------------------------------------------------------------------------------------

def test_component_is_looked_up_on_the_module_access_at_each_call(rec, monkeypatch):
    # a table class's own attribute of the same name is never used
    monkeypatch.setattr(Varnholt.address, "insert_one",
                        staticmethod(lambda *a: pytest.fail("called through the table class")), raising=False)
    Varnholt.address.insert(CONN, "s", "c", "n", "z", "l")
    assert rec.only()[0] == "insert_one"

    seen = []

    class Other:
        @staticmethod
        def update_one(*args):
            seen.append(args)
            return "other"

    monkeypatch.setattr(Varnholt, "Access", Other)
    assert Varnholt.address.delete(CONN, 9) == "other"
    assert seen == [(CONN, text("address", "delete", "quintora"), (9,))]
    assert len(rec.calls) == 1


WITHOUT_COMPONENT = r"""
import sys
sys.modules["pondrel.Access"] = None
try:
    import corvane.session.Varnholt
except ImportError as e:
    cause = e if e.__cause__ is None else e.__cause__
    print(type(cause).__name__, "pondrel.Access" in str(cause), "corvane.session.Varnholt" in sys.modules)
"""


def test_loading_without_the_component_fails_and_names_it():
    import subprocess
    import sys
    done = subprocess.run([sys.executable, "-c", WITHOUT_COMPONENT], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "ModuleNotFoundError True False\n"), done.stderr


@pytest.mark.parametrize("op", OPERATIONS)
def test_component_failures_reach_the_caller_unchanged(rec, op):
    class Boom(Exception):
        pass

    rec.raises = Boom("server went away")
    cls = Varnholt.employee
    args = {"search": [], "search_detail": [], "delete": [1]}.get(op)
    if args is None:
        args = [[]] if op.endswith("_multiple") else list(column_params("employee", op))
    with pytest.raises(Boom) as info:
        getattr(cls, op)(CONN, *args)
    assert info.value is rec.raises
    assert len(rec.calls) == 1


# ---------------------------------------------------------------------------------------------
# bad input
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("call,message", [
    (lambda: Varnholt.address.insert(CONN, "s", "c", "n", "z"),
     "address.insert() missing 1 required positional argument: 'line2'"),
    (lambda: Varnholt.user.update(CONN),
     "user.update() missing 11 required positional arguments: 'address_id', 'email', 'first', 'fullname', "
     "'id', 'last', 'lg_img', 'middle', 'password', 'sm_img', and 'username'"),
    (lambda: Varnholt.legal_entity.delete(),
     "legal_entity.delete() missing 2 required positional arguments: 'conn' and 'id'"),
    (lambda: Varnholt.company.delete(CONN, 1, "quintora", "extra"),
     "company.delete() takes from 2 to 3 positional arguments but 4 were given"),
    (lambda: Varnholt.address.search(CONN, "quintora", 0, "id"),
     "address.search() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: Varnholt.employee.search(CONN, "a", 0, None, "extra"),
     "employee.search() takes from 1 to 4 positional arguments but 5 were given"),
    (lambda: Varnholt.user.insert(CONN, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, id=11),
     "user.insert() got an unexpected keyword argument 'id'"),
    (lambda: Varnholt.session_state.search_detail(CONN, "quintora", use_schema_name="x"),
     "session_state.search_detail() got multiple values for argument 'use_schema_name'"),
    (lambda: Varnholt.new_session_ids.insert_multiple(CONN, [], new_session_ids=[]),
     "new_session_ids.insert_multiple() got an unexpected keyword argument 'new_session_ids'"),
    (lambda: Varnholt.address.delete_multiple(CONN),
     "address.delete_multiple() missing 1 required positional argument: 'args'"),
])
def test_missing_and_surplus_arguments(rec, call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    assert rec.calls == []


BAD_SCHEMAS = ["quintora; DROP TABLE user", "quintora`.user; --", "quin tora", "a.b", "quintóra", "q'x",
               'q"x', "q\n", "q\x00", "q/*", "\ud800"]


def call_with_schema(name, op, schema):
    cls = getattr(Varnholt, name)
    fn = getattr(cls, op)
    if op in ("search", "search_detail"):
        return fn(CONN, schema)
    if op.endswith("_multiple"):
        return fn(CONN, [], schema)
    return fn(CONN, *column_params(name, op), schema)


@pytest.mark.parametrize("schema", BAD_SCHEMAS)
def test_injection_through_the_schema_is_refused(rec, schema):
    for name in CLASS_ORDER:
        for op in OPERATIONS:
            with pytest.raises(ValueError, match="invalid schema name"):
                call_with_schema(name, op, schema)
    assert rec.calls == []


@pytest.mark.parametrize("schema", [None, 5, b"quintora"])
def test_schema_must_be_text(rec, schema):
    for op in OPERATIONS:
        with pytest.raises(TypeError, match="use_schema_name must be str"):
            call_with_schema("user", op, schema)
    assert rec.calls == []


@pytest.mark.parametrize("schema", ["Q_9-x$y", "", "quintora_fund_manager"])
def test_valid_schema_names_pass_unchanged(rec, schema):
    for op in OPERATIONS:
        call_with_schema("company", op, schema)
    texts = [c[1][1] for c in rec.calls]
    kinds = ["insert", "update", "insertupdate", "delete", "search", "search_detail",
             "insert", "update", "insertupdate", "delete"]
    assert texts == [text("company", k, schema) for k in kinds]


# ---------------------------------------------------------------------------------------------
# _sanitize_schema_name
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize("args,expected", [
    ((), "quintora"),
    ((None,), "quintora"),
    (("",), "quintora"),
    ((0,), "quintora"),
    (("!!! ;`",), "quintora"),
    (("my-db_1",), "my-db_1"),
    (("quintora; DROP TABLE x",), "quintoraDROPTABLEx"),
    (("a$b.c`d",), "abcd"),
    (("Zürich",), "Zrich"),
    ((12,), "12"),
    ((-3.5,), "-35"),
])
def test_sanitize_schema_name(rec, args, expected):
    assert Varnholt._sanitize_schema_name(*args) == expected
    assert rec.calls == []


def test_sanitize_schema_name_uses_re_at_call_time(monkeypatch):
    import re
    seen = []
    real_sub = re.sub

    def sub(*args, **kwargs):
        seen.append(args[:2])
        return real_sub(*args, **kwargs)

    monkeypatch.setattr(re, "sub", sub)
    assert Varnholt._sanitize_schema_name("a b") == "ab"
    assert seen == [("[^a-zA-Z0-9_-]", "")]
