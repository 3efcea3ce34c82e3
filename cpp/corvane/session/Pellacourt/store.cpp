// _UserStore: the users of one Pellacourt object, in memory.
//
// State lives in the instance __dict__ as plain Python containers, guarded by one re-entrant
// lock (`_lock`, a threading.RLock, whose acquire releases the GIL while it waits):
//   _users        user name -> user record (ordered: the seven fixed keys, then extra fields,
//                 then fields added by profile updates); callers only ever get shallow copies
//   _email_index  lower-cased e-mail address -> user name, in insertion order; entries leave it
//                 only through update_profile, so old addresses of a replaced user stay
//   _reset_codes  reset code -> user name; a user holds at most one code
//
// Arguments are checked before the lock is taken; bcrypt hashing also runs before it, so
// lookups of other threads never wait for a hash.
#include "pellacourt.hpp"

#include "full_name.hpp"

namespace pellacourt {
namespace {

py::object users(py::handle self) { return get_attr(self, "_users"); }
py::object email_index(py::handle self) { return get_attr(self, "_email_index"); }
py::object reset_codes(py::handle self) { return get_attr(self, "_reset_codes"); }
py::object lock_of(py::handle self) { return get_attr(self, "_lock"); }

// str.lower(): Python's full Unicode lower-case mapping
py::object lower(py::handle text) { return call_method(text, literal("lower")); }

// A shallow copy of a record: dict(record)
py::object copy_record(py::handle rec) {
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), rec.ptr()));
}

// The record of a user name taken from the index or the code map: none for a missing or empty
// name, or one that is not a stored user. Call under the lock.
py::object record_of(py::handle self, py::handle name) {
    if (name.is_none() || !truth(name)) return py::none();
    py::object all = users(self);
    if (!contains(all, name)) return py::none();
    return get_item(all, name);
}

// What add_user and insert_user prepare outside the lock: the checked arguments, the hash, the
// full name (the non-empty ones of first, middle and last, else the user name) and the index key.
struct NewUser {
    py::object self, username, email, first, middle, last;
    py::object hash, fullname, key;
};

template <kit::Signature S>
NewUser prepare(kit::Call& c) {
    auto [self, username, password, email, first, middle, last] =
        kit::args<S, "self", "username", "plain_password", "email", "first", "middle", "last">(c);
    NewUser u{self, username, email, first, middle, last};
    u.hash = hash_for_store(password);
    u.fullname = kit::full_name({first, middle, last});
    if (PyUnicode_GET_LENGTH(u.fullname.ptr()) == 0) u.fullname = username;
    u.key = lower(email);
    return u;
}

// Build and store the record, and index its address. Call under the lock.
void store_record(const NewUser& u, py::handle extra) {
    py::dict rec = kit::map({{"username", u.username},
                             {"password", u.hash},
                             {"email", u.email},
                             {"fullname", u.fullname},
                             {"first", u.first},
                             {"middle", u.middle},
                             {"last", u.last}});
    if (extra) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(extra.ptr(), &pos, &k, &v))
            if (PyDict_SetItem(rec.ptr(), k, v) < 0) fail();
    }
    set_item(users(u.self), u.username, rec);
    set_item(email_index(u.self), u.key, u.username);
}

// Give `name` the code as its only one: a new code map without the user's earlier codes. Call
// under the lock.
void give_code(py::handle self, py::handle name, py::handle code) {
    py::object old = reset_codes(self);
    py::dict fresh;
    py::object items = call_method(old, literal("items"));
    for (py::handle item : items) {
        py::handle held = PyTuple_GET_ITEM(item.ptr(), 1);
        if (compare(held, name, Py_NE))
            if (PyDict_SetItem(fresh.ptr(), PyTuple_GET_ITEM(item.ptr(), 0), held.ptr()) < 0) fail();
    }
    if (PyDict_SetItem(fresh.ptr(), code.ptr(), name.ptr()) < 0) fail();
    set_attr(self, "_reset_codes", fresh);
}

// Use the code up and store the hash for its user; true when a user got it. Call under the lock.
bool use_code(py::handle self, py::handle code, py::handle hashed) {
    py::object name = call_method(reset_codes(self), literal("pop"), {code, py::none()});
    py::object rec = record_of(self, name);
    if (rec.is_none()) return false;
    set_item(rec, literal("password"), hashed);
    return true;
}

// ---- operations -------------------------------------------------------------------------------

constexpr kit::Signature kSelf{"self"};
py::object init(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    set_attr(self, "_lock", call_method(sys_module("threading"), literal("RLock")));
    set_attr(self, "_users", py::dict());
    set_attr(self, "_email_index", py::dict());
    set_attr(self, "_reset_codes", py::dict());
    return py::none();
}

constexpr kit::Signature kAddUser{
    "self, username: str, plain_password: str, email: str, first: str = '', middle: str = '', last: str = '', "
    "**extra"};
py::object add_user(kit::Call& c) {
    NewUser u = prepare<kAddUser>(c);
    kit::Locked held(lock_of(u.self));
    store_record(u, kit::arg<kAddUser, "extra">(c));
    return py::none();
}

// insert_user: add_user for a new account; the name and the address are tested in the same
// locked step as the insert.
constexpr kit::Signature kInsertUser{
    "self, username: str, plain_password: str, email: str, first: str = '', middle: str = '', last: str = ''"};
py::object insert_user(kit::Call& c) {
    NewUser u = prepare<kInsertUser>(c);
    kit::Locked held(lock_of(u.self));
    if (contains(users(u.self), u.username)) kit::raise(PyExc_LookupError, "User already exists");
    if (contains(email_index(u.self), u.key)) kit::raise(PyExc_LookupError, "Email already registered");
    store_record(u, py::handle());
    return py::none();
}

constexpr kit::Signature kGetByUsernameOrEmail{"self, identifier: str"};
py::object get_by_username_or_email(kit::Call& c) {
    auto [self, identifier] = kit::args<kGetByUsernameOrEmail, "self", "identifier">(c);
    py::object key = lower(identifier);
    kit::Locked held(lock_of(self));
    py::object all = users(self);
    if (contains(all, identifier)) return copy_record(get_item(all, identifier));
    py::object rec = record_of(self, get(email_index(self), key));
    return rec.is_none() ? rec : copy_record(rec);
}

constexpr kit::Signature kGetByResetCode{"self, code: str"};
py::object get_by_reset_code(kit::Call& c) {
    auto [self, code] = kit::args<kGetByResetCode, "self", "code">(c);
    kit::Locked held(lock_of(self));
    py::object rec = record_of(self, get(reset_codes(self), code));
    return rec.is_none() ? rec : copy_record(rec);
}

constexpr kit::Signature kSetResetCode{"self, email: str, code: str"};
py::object set_reset_code(kit::Call& c) {
    auto [self, email, code] = kit::args<kSetResetCode, "self", "email", "code">(c);
    py::object key = lower(email);
    kit::Locked held(lock_of(self));
    py::object name = get(email_index(self), key);
    if (name.is_none() || !truth(name)) return py::none();
    give_code(self, name, code);
    return py::none();
}

// set_reset_code_for_user: the code for the user of that name (exact); true when the user exists.
constexpr kit::Signature kSetResetCodeForUser{"self, username: str, code: str"};
py::object set_reset_code_for_user(kit::Call& c) {
    auto [self, username, code] = kit::args<kSetResetCodeForUser, "self", "username", "code">(c);
    kit::Locked held(lock_of(self));
    if (!contains(users(self), username)) return py::bool_(false);
    give_code(self, username, code);
    return py::bool_(true);
}

constexpr kit::Signature kRedeem{"self, reset_code: str, hashed_password: str"};

py::object update_password(kit::Call& c) {
    auto [self, code, hashed] = kit::args<kRedeem, "self", "reset_code", "hashed_password">(c);
    kit::Locked held(lock_of(self));
    use_code(self, code, hashed);
    return py::none();
}

// redeem_reset_code: update_password that tells whether the code was live (true: the hash is
// stored, and no other caller can use the code again).
py::object redeem_reset_code(kit::Call& c) {
    auto [self, code, hashed] = kit::args<kRedeem, "self", "reset_code", "hashed_password">(c);
    kit::Locked held(lock_of(self));
    return py::bool_(use_code(self, code, hashed));
}

constexpr kit::Signature kUpdateProfile{"self, username: str, **fields"};
py::object update_profile(kit::Call& c) {
    auto [self, username, fields] = kit::args<kUpdateProfile, "self", "username", "fields">(c);
    PyObject* email = PyDict_GetItemWithError(fields.ptr(), literal("email"));
    if (!email && PyErr_Occurred()) fail();
    py::object key;
    if (email) {
        kit::require_str(email, "email");  // the index holds lower-cased text only
        key = lower(email);
    }
    kit::Locked held(lock_of(self));
    py::object all = users(self);
    if (!contains(all, username)) {
        py::object quoted = steal(PyObject_Repr(username.ptr()));
        kit::raise_obj(steal(PyObject_CallOneArg(
            PyExc_LookupError, cat({py::str("User "), quoted, py::str(" not found")}).ptr())));
    }
    py::object rec = get_item(all, username);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(fields.ptr(), &pos, &k, &v)) set_item(rec, k, v);
    if (!email) return py::none();

    // the user's first index entry gives way to the new address (an empty one stays)
    py::object index = email_index(self);
    py::list snapshot = py::list(call_method(index, literal("items")));
    for (py::handle item : snapshot) {
        py::handle addr = PyTuple_GET_ITEM(item.ptr(), 0), name = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!compare(name, username, Py_EQ)) continue;
        if (truth(addr))
            if (PyObject_DelItem(index.ptr(), addr.ptr()) < 0) fail();
        break;
    }
    set_item(index, key, username);
    return py::none();
}

constexpr kit::Signature kUsernameExists{"self, username: str"};
py::object username_exists(kit::Call& c) {
    auto [self, username] = kit::args<kUsernameExists, "self", "username">(c);
    kit::Locked held(lock_of(self));
    return py::bool_(contains(users(self), username));
}

constexpr kit::Signature kEmailExists{"self, email: str"};
py::object email_exists(kit::Call& c) {
    auto [self, email] = kit::args<kEmailExists, "self", "email">(c);
    py::object key = lower(email);
    kit::Locked held(lock_of(self));
    return py::bool_(contains(email_index(self), key));
}

const kit::Member kMembers[] = {
    {"__init__", kSelf, init},
    {"add_user", kAddUser, add_user, kit::plain, "Add or replace a user.  Password is bcrypt-hashed automatically."},
    {"insert_user", kInsertUser, insert_user, kit::plain,
     "Add a new user.  LookupError when the user name or the e-mail address is taken; the test\n"
     "and the insert are one step under the store's lock."},
    {"get_by_username_or_email", kGetByUsernameOrEmail, get_by_username_or_email, kit::plain,
     "A copy of the user record found by user name, else by e-mail address (any letter case), or None."},
    {"get_by_reset_code", kGetByResetCode, get_by_reset_code, kit::plain,
     "A copy of the record of the user holding the reset code, or None; the code stays valid."},
    {"set_reset_code", kSetResetCode, set_reset_code, kit::plain,
     "Give the user of that e-mail address this code as its only reset code."},
    {"set_reset_code_for_user", kSetResetCodeForUser, set_reset_code_for_user, kit::plain,
     "Give the user of that name this code as its only reset code; False for an unknown user."},
    {"update_password", kRedeem, update_password, kit::plain, "Use the reset code up and store the hash for its user."},
    {"redeem_reset_code", kRedeem, redeem_reset_code, kit::plain,
     "Use the reset code up and store the hash for its user; True when the code was live."},
    {"update_profile", kUpdateProfile, update_profile, kit::plain,
     "Set the given fields of a stored user; LookupError for an unknown user."},
    {"username_exists", kUsernameExists, username_exists},
    {"email_exists", kEmailExists, email_exists},
};

}  // namespace

py::object build_user_store(py::module_& m) {
    kit::ClassBuilder cls(m, "_UserStore", "Thread-safe in-memory user store.");
    kit::define_members(cls, kMembers, this_module);
    return cls.build(py::make_tuple(kit::import("builtins").attr("object")));
}

}  // namespace pellacourt
