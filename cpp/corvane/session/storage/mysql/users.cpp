// User accounts, reset codes and profiles (`user` and `address`).
#include "store.hpp"

namespace store {
namespace {

const char* const kSelectUser =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,`sm_img`,`username` "
    "FROM `{schema}`.user";
const char* const kSelectUserByCode =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,"
    "`reset_password_request_code`,`sm_img`,`username` FROM `{schema}`.user";
const char* const kInsertAddress =
    "INSERT INTO `{schema}`.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)";
const char* const kInsertUser =
    "INSERT INTO `{schema}`.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,`middle`,`password`,"
    "`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)";
const char* const kSetResetCode = "UPDATE `{schema}`.user SET reset_password_request_code=%s WHERE email=%s";
const char* const kResetPassword =
    "UPDATE `{schema}`.user SET password=%s, reset_password_request_code=NULL WHERE reset_password_request_code=%s";
const char* const kSelectProfile =
    "SELECT u.id, u.email, u.create_time, u.fullname, u.`first`, u.middle, u.`last`, u.sm_img, u.lg_img, a.street, "
    "a.city, a.country, a.zip, a.line2, u.`active`, u.expiry_time, u.signature FROM `{schema}`.user u LEFT OUTER "
    "JOIN `{schema}`.address a ON u.address_id = a.id WHERE u.username = %s";
const char* const kSelectProfileIds =
    "SELECT u.id, u.address_id FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a ON u.address_id = a.id "
    "WHERE u.username = %s";
const char* const kUpdateAddress =
    "UPDATE `{schema}`.address SET `street`=%s,`city`=%s,`country`=%s,`zip`=%s,`line2`=%s WHERE `id`=%s";
const char* const kUpdateUser =
    "UPDATE `{schema}`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,`fullname`=%s,"
    "`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s";

// the first record of a search on one column, or None
py::object first_match(py::handle self, py::handle conn, const char* tmpl, const char* column, py::handle value) {
    py::int_ chunk(0);
    py::object found = records(access("search", {conn, statement(self, tmpl), chunk}, {{column, value}}));
    if (length(found) == 0) return py::none();
    return get_item(found, py::int_(0));
}

constexpr kit::Signature kByName{"self, username_or_email"};
py::object get_user_by_username_or_email(kit::Call& c) {
    auto [self, text] = kit::args<kByName, "self", "username_or_email">(c);
    kit::require_str(text, "username_or_email");
    py::object user = with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = first_match(self, conn, kSelectUser, "username", text);
        if (!found.is_none()) return found;
        return first_match(self, conn, kSelectUser, "email", text);
    });
    return dict_or_none(user);
}

constexpr kit::Signature kByCode{"self, reset_code"};
py::object get_user_by_reset_code(kit::Call& c) {
    auto [self, code] = kit::args<kByCode, "self", "reset_code">(c);
    kit::require_str(code, "reset_code");
    py::object user = with_conn(self, [&](py::handle conn) {
        return first_match(self, conn, kSelectUserByCode, "reset_password_request_code", code);
    });
    return dict_or_none(user);
}

bool any_address(py::handle street, py::handle city, py::handle country) {
    return non_empty_text(street) || non_empty_text(city) || non_empty_text(country);
}

// MariaDB's ER_DUP_ENTRY: an insert refused by a unique key (pondrel's Error carries it as `errno`).
constexpr long kDuplicateEntry = 1062;

bool duplicate_entry(py::handle exc) {
    py::object code = get_attr_or(exc, "errno", Py_None);
    if (!PyLong_Check(code.ptr())) return false;
    int overflow = 0;
    return PyLong_AsLongAndOverflow(code.ptr(), &overflow) == kDuplicateEntry;
}

// The user row and its optional address row: committed together or not at all.
//
// Callers test the name before they call; a registration of the same name that ran at the same
// time and committed first makes the schema's unique key refuse this row. After the rollback the
// name is looked up again: when it is taken now, the caller gets the same answer as a second
// registration made later, "User already exists". Any other refusal propagates as it is.
constexpr kit::Signature kCreate{
    "self, username, hashed_password, email, first=None, middle=None, last=None, street=None, city=None, "
    "country=None"};
py::object create_user(kit::Call& c) {
    auto [self, username, password, email, first, middle, last, street, city, country] =
        kit::args<kCreate, "self", "username", "hashed_password", "email", "first", "middle", "last", "street",
                  "city", "country">(c);
    kit::require_str(username, "username");
    kit::require_str(password, "hashed_password");
    kit::require_str(email, "email");
    kit::require_str(first, "first", true);
    kit::require_str(middle, "middle", true);
    kit::require_str(last, "last", true);
    kit::require_str(street, "street", true);
    kit::require_str(city, "city", true);
    kit::require_str(country, "country", true);
    return text_result(with_conn(self, [&](py::handle conn) -> py::object {
        bool inserting_user = false;
        try {
            return rollback_on_error(conn, [&](py::handle conn) {
                py::object address_id = py::none();
                if (any_address(street, city, country))
                    address_id = access("insert_one", {conn, statement(self, kInsertAddress),
                                                       tuple_of({street, city, country, Py_None, Py_None})});
                py::object fullname = kit::full_name(first, middle, last);
                inserting_user = true;
                py::object id = access("insert_one", {conn, statement(self, kInsertUser),
                                                      tuple_of({address_id, email, first, fullname, last, Py_None,
                                                                middle, password, Py_None, username})});
                inserting_user = false;
                call_method(conn, literal("commit"));
                return str_of(id);
            });
        } catch (py::error_already_set& e) {
            if (!inserting_user || !kit::is_exception(e)) throw;
            py::object refused = kit::exc_value(e);
            if (!duplicate_entry(refused)) throw;
            py::object taken;
            {
                kit::Handling handling(refused);
                taken = first_match(self, conn, kSelectUser, "username", username);
            }
            if (taken.is_none()) throw;
            kit::raise_from(steal(PyObject_CallOneArg(PyExc_LookupError, literal("User already exists"))), refused);
        }
    }));
}

constexpr kit::Signature kSetCode{"self, email, reset_code"};
py::object set_user_reset_code(kit::Call& c) {
    auto [self, email, code] = kit::args<kSetCode, "self", "email", "reset_code">(c);
    kit::require_str(email, "email");
    kit::require_str(code, "reset_code");
    run_update(self, kSetResetCode, tuple_of({code, email}));
    return py::none();
}

constexpr kit::Signature kResetPasswordSig{"self, reset_code, hashed_password"};
py::object update_user_password_by_reset_code(kit::Call& c) {
    auto [self, code, password] = kit::args<kResetPasswordSig, "self", "reset_code", "hashed_password">(c);
    kit::require_str(code, "reset_code");
    kit::require_str(password, "hashed_password");
    run_update(self, kResetPassword, tuple_of({password, code}));
    return py::none();
}

// ---- profiles ----

const char* const kProfileKeys[] = {"id",     "username", "email",   "fullname", "first",       "middle",
                                    "last",   "street",   "city",    "country",  "zip",         "line2",
                                    "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"};

py::object select_records(py::handle self, py::handle conn, const char* tmpl, py::handle username) {
    py::int_ chunk(0);
    return records(access("select", {conn, statement(self, tmpl), chunk, tuple_of({username})}));
}

constexpr kit::Signature kGetProfile{"self, username"};
py::object get_user_profile(kit::Call& c) {
    auto [self, username] = kit::args<kGetProfile, "self", "username">(c);
    kit::require_str(username, "username");
    return with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = select_records(self, conn, kSelectProfile, username);
        if (length(found) == 0) return py::none();
        py::object record = get_item(found, py::int_(0));
        py::dict profile;
        for (const char* key : kProfileKeys) {
            PyObject* k = literal(key);
            if (PyUnicode_CompareWithASCIIString(k, "username") == 0)
                profile[k] = username;
            else
                profile[k] = get(record, k, Py_None);
        }
        return profile;
    });
}

constexpr kit::Signature kUpdateProfile{
    "self, username, first=None, middle=None, last=None, email=None, street=None, city=None, country=None, "
    "zip_code=None, line2=None, sm_img=None, lg_img=None"};
py::object update_user_profile(kit::Call& c) {
    auto [self, username] = kit::args<kUpdateProfile, "self", "username">(c);
    kit::require_str(username, "username");
    auto [first, middle, last, email, street, city, country, zip, line2, sm_img, lg_img] =
        kit::args<kUpdateProfile, "first", "middle", "last", "email", "street", "city", "country", "zip_code",
                  "line2", "sm_img", "lg_img">(c);
    kit::require_str(first, "first", true);
    kit::require_str(middle, "middle", true);
    kit::require_str(last, "last", true);
    kit::require_str(email, "email", true);
    kit::require_str(street, "street", true);
    kit::require_str(city, "city", true);
    kit::require_str(country, "country", true);
    kit::require_str(zip, "zip_code", true);
    kit::require_str(line2, "line2", true);
    kit::require_str(sm_img, "sm_img", true);
    kit::require_str(lg_img, "lg_img", true);
    return with_conn(self, [&](py::handle conn) {
        return rollback_on_error(conn, [&](py::handle conn) -> py::object {
            py::object found = select_records(self, conn, kSelectProfileIds, username);
            if (length(found) == 0) {
                py::object msg = text({literal("User "), steal(PyObject_Repr(username.ptr())), literal(" not found")});
                PyErr_SetObject(PyExc_LookupError, msg.ptr());
                fail();
            }
            py::object fullname = kit::full_name(first, middle, last);
            py::object record = get_item(found, py::int_(0));
            py::object address_id = get_item(record, literal("address_id"));
            py::object user_id = get_item(record, literal("id"));
            if (address_id.is_none()) {
                if (any_address(street, city, country))
                    address_id = access("insert_one", {conn, statement(self, kInsertAddress),
                                                       tuple_of({street, city, country, zip, line2})});
            } else {
                access("update_one", {conn, statement(self, kUpdateAddress),
                                      tuple_of({street, city, country, zip, line2, address_id})});
            }
            access("update_one", {conn, statement(self, kUpdateUser),
                                  tuple_of({address_id, email, first, middle, last, fullname, lg_img, sm_img,
                                            user_id})});
            call_method(conn, literal("commit"));
            py::dict result;
            result[literal("username")] = username;
            result[literal("email")] = email;
            result[literal("fullname")] = fullname;
            result[literal("first")] = first;
            result[literal("middle")] = middle;
            result[literal("last")] = last;
            result[literal("street")] = street;
            result[literal("city")] = city;
            result[literal("country")] = country;
            result[literal("zip")] = zip;
            result[literal("line2")] = line2;
            result[literal("sm_img")] = sm_img;
            result[literal("lg_img")] = lg_img;
            return result;
        });
    });
}

const kit::Member kUserMembers[] = {
    {"get_user_by_username_or_email", kByName, get_user_by_username_or_email, kit::plain,
     "The user record (with its password hash) found by user name, else by e-mail address.\n\n"
     ":return: a dict, or None when no user matches"},
    {"get_user_by_reset_code", kByCode, get_user_by_reset_code, kit::plain,
     "The user record holding the reset code.\n\n"
     ":return: a dict, or None when no user holds it"},
    {"create_user", kCreate, create_user, kit::plain,
     "Store a new user (with an address row when address fields are given).\n\n"
     ":param username: the user name\n"
     ":param hashed_password: the bcrypt hash of the password\n"
     ":param email: e-mail address\n"
     ":return: the new user's id as text"},
    {"update_user_password_by_reset_code", kResetPasswordSig, update_user_password_by_reset_code, kit::plain,
     "Replace the password hash of the user holding the reset code, and clear the code."},
    {"set_user_reset_code", kSetCode, set_user_reset_code, kit::plain,
     "Store the reset code on the user with that e-mail address."},
};

const kit::Member kProfileMembers[] = {
    {"get_user_profile", kGetProfile, get_user_profile, kit::plain,
     "The profile of a user (names, e-mail address, address fields, pictures), without the\n"
     "password hash.\n\n"
     ":return: a dict, or None for an unknown user"},
    {"update_user_profile", kUpdateProfile, update_user_profile, kit::plain,
     "Write the profile fields of a user and of the user's address.\n\n"
     ":param username: the user whose profile changes\n"
     ":raises LookupError: for an unknown user"},
};

}  // namespace

void define_users(kit::ClassBuilder& cls) { kit::define_members(cls, kUserMembers, this_module); }

void define_profiles(kit::ClassBuilder& cls) { kit::define_members(cls, kProfileMembers, this_module); }

}  // namespace store
