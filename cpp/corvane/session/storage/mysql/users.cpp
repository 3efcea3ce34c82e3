// User accounts, reset codes and profiles (`user` and `address`).
#include "store.hpp"
#include "full_name.hpp"

namespace store {
namespace {

// There is no WHERE clause in the text: `first_match` passes the column to match as a keyword
// filter of `_Access.search`. The password hash is part of the record.
const char* const kSelectUser =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,`sm_img`,`username` "
    "FROM `{schema}`.user";
const char* const kSelectUserByCode =
    "SELECT `address_id`,`email`,`first`,`fullname`,`id`,`last`,`lg_img`,`middle`,`password`,"
    "`reset_password_request_code`,`sm_img`,`username` FROM `{schema}`.user";
// `create_user` passes None for zip and line2, while `update_user_profile` supplies both.
const char* const kInsertAddress =
    "INSERT INTO `{schema}`.address(`street`,`city`,`country`,`zip`,`line2`) VALUES(%s,%s,%s,%s,%s)";
// The parameter order must match the tuple in `create_user`: address_id, email, first, fullname,
// last, lg_img, middle, password, sm_img, username.
const char* const kInsertUser =
    "INSERT INTO `{schema}`.user(`address_id`,`email`,`first`,`fullname`,`last`,`lg_img`,`middle`,`password`,"
    "`sm_img`,`username`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s,%s)";
// Every user row with that e-mail address gets the code, and an unknown address changes no row.
const char* const kSetResetCode = "UPDATE `{schema}`.user SET reset_password_request_code=%s WHERE email=%s";
// The row is matched on the code alone, so whoever holds the code chooses the new hash for that
// account.
const char* const kResetPassword =
    "UPDATE `{schema}`.user SET password=%s, reset_password_request_code=NULL WHERE reset_password_request_code=%s";
// The LEFT OUTER JOIN keeps users without an address row, whose address columns then come back as
// None. The username is not selected, so `get_user_profile` fills it from its argument.
const char* const kSelectProfile =
    "SELECT u.id, u.email, u.create_time, u.fullname, u.`first`, u.middle, u.`last`, u.sm_img, u.lg_img, a.street, "
    "a.city, a.country, a.zip, a.line2, u.`active`, u.expiry_time, u.signature FROM `{schema}`.user u LEFT OUTER "
    "JOIN `{schema}`.address a ON u.address_id = a.id WHERE u.username = %s";
// Only the two ids that `update_user_profile` needs are selected, and address_id is None for a
// user without an address.
const char* const kSelectProfileIds =
    "SELECT u.id, u.address_id FROM `{schema}`.user u LEFT OUTER JOIN `{schema}`.address a ON u.address_id = a.id "
    "WHERE u.username = %s";
const char* const kUpdateAddress =
    "UPDATE `{schema}`.address SET `street`=%s,`city`=%s,`country`=%s,`zip`=%s,`line2`=%s WHERE `id`=%s";
// The password column is not written here.
const char* const kUpdateUser =
    "UPDATE `{schema}`.user SET `address_id`=%s,`email`=%s,`first`=%s,`middle`=%s,`last`=%s,`fullname`=%s,"
    "`lg_img`=%s,`sm_img`=%s,`update_time`=CURRENT_TIMESTAMP WHERE `id`=%s";

// the first record of a search on one column, or None
py::object first_match(py::handle self, py::handle conn, const char* tmpl, const char* column, py::handle value) {
    py::int_ chunk(0);
    // The column name becomes the keyword of the search filter. Only the first record in the
    // server's order is answered, and the rest are ignored.
    py::object found = records(access("search", {conn, statement(self, tmpl), chunk}, {{column, value}}));
    if (length(found) == 0) return py::none();
    return get_item(found, py::int_(0));
}

py::object get_user_by_username_or_email(kit::Call& c) {
    auto [self, text] = backend::user_by_name_args(c);
    py::object user = with_conn(self, [&](py::handle conn) -> py::object {
        // The user name is tried first. The text is tried as an e-mail address only when no user
        // has that name, so a name equal to another user's e-mail address resolves to the name's
        // owner.
        py::object found = first_match(self, conn, kSelectUser, "username", text);
        if (!found.is_none()) return found;
        return first_match(self, conn, kSelectUser, "email", text);
    });
    return dict_or_none(user);
}

py::object get_user_by_reset_code(kit::Call& c) {
    auto [self, code] = backend::user_by_code_args(c);
    py::object user = with_conn(self, [&](py::handle conn) {
        return first_match(self, conn, kSelectUserByCode, "reset_password_request_code", code);
    });
    return dict_or_none(user);
}

// An address row is wanted when street, city or country is non-empty text; zip and line2 alone
// never count. For example, street "" with city None and country "NL" gives true.
bool any_address(py::handle street, py::handle city, py::handle country) {
    return non_empty_text(street) || non_empty_text(city) || non_empty_text(country);
}

// MariaDB's ER_DUP_ENTRY: an insert refused by a unique key (pondrel's Error carries it as `errno`).
constexpr long kDuplicateEntry = 1062;

bool duplicate_entry(py::handle exc) {
    // A missing errno gives None, which fails the int check. An int too large for a long sets
    // overflow and yields -1, which never equals 1062.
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
py::object create_user(kit::Call& c) {
    auto [self, username, password, email, first, middle, last, street, city, country] =
        backend::create_user_args(c);
    return text_result(with_conn(self, [&](py::handle conn) -> py::object {
        // The flag is true only while the user insert runs. Duplicate handling therefore applies
        // only to that insert; a failing address insert or commit propagates unchanged.
        bool inserting_user = false;
        try {
            // By the time the outer catch runs, `rollback_on_error` has already rolled back the
            // transaction, including any address row inserted before.
            return rollback_on_error(conn, [&](py::handle conn) {
                py::object address_id = py::none();
                if (any_address(street, city, country))
                    address_id = access("insert_one", {conn, statement(self, kInsertAddress),
                                                       tuple_of({street, city, country, Py_None, Py_None})});
                py::object fullname = kit::full_name({first, middle, last}, kit::NameParts::texts_only);
                inserting_user = true;
                py::object id = access("insert_one", {conn, statement(self, kInsertUser),
                                                      tuple_of({address_id, email, first, fullname, last, Py_None,
                                                                middle, password, Py_None, username})});
                // The flag is reset before the commit so that a commit failure is not mistaken for
                // a refused user insert.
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
                // The lookup uses the same connection after the rollback.
                taken = first_match(self, conn, kSelectUser, "username", username);
            }
            // When no user has the name, the refusal is re-raised as it is.
            if (taken.is_none()) throw;
            // The LookupError's cause is set to the refused database error.
            kit::raise_from(steal(PyObject_CallOneArg(PyExc_LookupError, literal("User already exists"))), refused);
        }
    }));
}

py::object set_user_reset_code(kit::Call& c) {
    auto [self, email, code] = backend::set_reset_code_args(c);
    // The count is dropped; an unknown e-mail address changes nothing and raises nothing.
    run_update(self, kSetResetCode, tuple_of({code, email}));
    return py::none();
}

// One statement both sets the hash and clears the code, so of several callers with one code
// (threads, processes) exactly one changes a row: the others' statement waits for that row's
// lock, then finds the code gone. The count of changed rows tells each caller which it was.
py::object update_user_password_by_reset_code(kit::Call& c) {
    auto [self, code, password] = backend::reset_password_args(c);
    // A count of 1 gives True and 0 gives False, as the comment above explains.
    return py::bool_(truth(run_update(self, kResetPassword, tuple_of({password, code}))));
}

// ---- profiles ----

const char* const kProfileKeys[] = {"id",     "username", "email",   "fullname", "first",       "middle",
                                    "last",   "street",   "city",    "country",  "zip",         "line2",
                                    "create_time", "sm_img", "lg_img", "active", "expiry_time", "signature"};

// `_Access.select` gets the username as a positional parameter tuple that fills the single %s,
// unlike `search`, which takes keyword filters.
py::object select_records(py::handle self, py::handle conn, const char* tmpl, py::handle username) {
    py::int_ chunk(0);
    return records(access("select", {conn, statement(self, tmpl), chunk, tuple_of({username})}));
}

py::object get_user_profile(kit::Call& c) {
    auto [self, username] = backend::user_profile_args(c);
    return with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = select_records(self, conn, kSelectProfile, username);
        if (length(found) == 0) return py::none();
        py::object record = get_item(found, py::int_(0));
        py::dict profile;
        // The dict's keys follow the order of `kProfileKeys`. "username" comes from the argument
        // because the statement does not select it, and any other key the record lacks becomes
        // None.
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

py::object update_user_profile(kit::Call& c) {
    auto [self, username, first, middle, last, email, street, city, country, zip, line2, sm_img, lg_img] =
        backend::update_profile_args(c);
    return with_conn(self, [&](py::handle conn) {
        return rollback_on_error(conn, [&](py::handle conn) -> py::object {
            py::object found = select_records(self, conn, kSelectProfileIds, username);
            // For username "bob" the message is "User 'bob' not found". It is raised inside
            // `rollback_on_error`, so a rollback runs even though nothing was written yet.
            if (length(found) == 0) {
                py::object msg = text({literal("User "), steal(PyObject_Repr(username.ptr())), literal(" not found")});
                PyErr_SetObject(PyExc_LookupError, msg.ptr());
                fail();
            }
            py::object fullname = kit::full_name({first, middle, last}, kit::NameParts::texts_only);
            py::object record = get_item(found, py::int_(0));
            py::object address_id = get_item(record, literal("address_id"));
            py::object user_id = get_item(record, literal("id"));
            // Without an address row, one is created only when `any_address` holds, and otherwise
            // address_id stays None. An existing address row is always overwritten, even with
            // all-empty fields.
            if (address_id.is_none()) {
                if (any_address(street, city, country))
                    address_id = access("insert_one", {conn, statement(self, kInsertAddress),
                                                       tuple_of({street, city, country, zip, line2})});
            } else {
                access("update_one", {conn, statement(self, kUpdateAddress),
                                      tuple_of({street, city, country, zip, line2, address_id})});
            }
            // The user row takes the address_id that may have just been created, within the same
            // transaction.
            access("update_one", {conn, statement(self, kUpdateUser),
                                  tuple_of({address_id, email, first, middle, last, fullname, lg_img, sm_img,
                                            user_id})});
            // One commit covers both rows; a failure before it rolls both back.
            call_method(conn, literal("commit"));
            // The answer is built from the arguments and the computed fullname, not read back from
            // the database. It holds no id fields.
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

// The four user members are registered by `define_users`; the profile table below is registered
// separately by `define_profiles`.
const kit::Member kUserMembers[] = {
    {"get_user_by_username_or_email", backend::kUserByName, get_user_by_username_or_email, kit::plain,
     "The user record (with its password hash) found by user name, else by e-mail address.\n\n"
     ":return: a dict, or None when no user matches"},
    {"get_user_by_reset_code", backend::kUserByCode, get_user_by_reset_code, kit::plain,
     "The user record holding the reset code.\n\n"
     ":return: a dict, or None when no user holds it"},
    {"create_user", backend::kCreateUser, create_user, kit::plain,
     "Store a new user (with an address row when address fields are given).\n\n"
     ":param username: the user name\n"
     ":param hashed_password: the bcrypt hash of the password\n"
     ":param email: e-mail address\n"
     ":return: the new user's id as text"},
    {"update_user_password_by_reset_code", backend::kResetPassword, update_user_password_by_reset_code, kit::plain,
     "Replace the password hash of the user holding the reset code, and clear the code.\n\n"
     ":return: True when this call used the code up; False when no user holds it (never\n"
     "    issued, replaced, or already used)"},
    {"set_user_reset_code", backend::kSetResetCode, set_user_reset_code, kit::plain,
     "Store the reset code on the user with that e-mail address."},
};

const kit::Member kProfileMembers[] = {
    {"get_user_profile", backend::kUserProfile, get_user_profile, kit::plain,
     "The profile of a user (names, e-mail address, address fields, pictures), without the\n"
     "password hash.\n\n"
     ":return: a dict, or None for an unknown user"},
    {"update_user_profile", backend::kUpdateProfile, update_user_profile, kit::plain,
     "Write the profile fields of a user and of the user's address.\n\n"
     ":param username: the user whose profile changes\n"
     ":raises LookupError: for an unknown user"},
};

}  // namespace

void define_users(kit::ClassBuilder& cls) { kit::define_members(cls, kUserMembers, this_module); }

void define_profiles(kit::ClassBuilder& cls) { kit::define_members(cls, kProfileMembers, this_module); }

}  // namespace store
