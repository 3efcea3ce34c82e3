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

namespace pellacourt {
namespace {

// Holds self._lock for its lifetime.
class Locked {
public:
    explicit Locked(py::handle self) : lock_(get_attr(self, "_lock")) { call_method(lock_, literal("acquire")); }
    ~Locked() {
        // a failing release must not escape a destructor; keep any pending error as it was
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), literal("release"));
        if (r) Py_DECREF(r);
        else PyErr_WriteUnraisable(lock_.ptr());
        PyErr_Restore(t, v, tb);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    py::object lock_;
};

py::object users(py::handle self) { return get_attr(self, "_users"); }
py::object email_index(py::handle self) { return get_attr(self, "_email_index"); }
py::object reset_codes(py::handle self) { return get_attr(self, "_reset_codes"); }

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

// The store's full-name rule: the non-empty ones of first, middle and last joined by one blank,
// else the user name.
py::object full_name(py::handle username, py::handle first, py::handle middle, py::handle last) {
    py::list kept;
    for (py::handle p : {first, middle, last})
        if (length(p) > 0) kept.append(p);
    if (PyList_GET_SIZE(kept.ptr()) == 0) return borrow(username.ptr());
    return steal(PyUnicode_Join(literal(" "), kept.ptr()));
}

// What add_user and insert_user prepare outside the lock.
struct NewUser {
    py::object hash, fullname, key;
};

NewUser prepare(kit::Call& c) {
    static const char* const names[] = {"username", "plain_password", "email", "first", "middle", "last"};
    for (int i = 0; i < 6; ++i) require_str(c[i + 1], names[i]);
    NewUser u;
    u.hash = hash_password(c[2]);
    u.fullname = full_name(c[1], c[4], c[5], c[6]);
    u.key = lower(c[3]);
    return u;
}

// Build and store the record, and index its address. Call under the lock.
void store_record(kit::Call& c, const NewUser& u, py::handle extra) {
    py::handle self = c[0], username = c[1];
    py::dict rec = map({{"username", username},
                        {"password", u.hash},
                        {"email", c[3]},
                        {"fullname", u.fullname},
                        {"first", c[4]},
                        {"middle", c[5]},
                        {"last", c[6]}});
    if (extra) {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(extra.ptr(), &pos, &k, &v))
            if (PyDict_SetItem(rec.ptr(), k, v) < 0) fail();
    }
    set_item(users(self), username, rec);
    set_item(email_index(self), u.key, username);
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

py::object init(kit::Call& c) {
    py::handle self = c[0];
    set_attr(self, "_lock", call_method(sys_module("threading"), literal("RLock")));
    set_attr(self, "_users", py::dict());
    set_attr(self, "_email_index", py::dict());
    set_attr(self, "_reset_codes", py::dict());
    return py::none();
}

// add_user(self, username, plain_password, email, first='', middle='', last='', **extra)
py::object add_user(kit::Call& c) {
    NewUser u = prepare(c);
    Locked lock(c[0]);
    store_record(c, u, c[7]);
    return py::none();
}

// insert_user(self, username, plain_password, email, first='', middle='', last=''): add_user for
// a new account; the name and the address are tested in the same locked step as the insert.
py::object insert_user(kit::Call& c) {
    NewUser u = prepare(c);
    Locked lock(c[0]);
    if (contains(users(c[0]), c[1])) kit::raise(PyExc_LookupError, "User already exists");
    if (contains(email_index(c[0]), u.key)) kit::raise(PyExc_LookupError, "Email already registered");
    store_record(c, u, py::handle());
    return py::none();
}

py::object get_by_username_or_email(kit::Call& c) {
    py::handle self = c[0], identifier = c[1];
    require_str(identifier, "identifier");
    py::object key = lower(identifier);
    Locked lock(self);
    py::object all = users(self);
    if (contains(all, identifier)) return copy_record(get_item(all, identifier));
    py::object rec = record_of(self, get(email_index(self), key));
    return rec.is_none() ? rec : copy_record(rec);
}

py::object get_by_reset_code(kit::Call& c) {
    py::handle self = c[0], code = c[1];
    require_str(code, "code");
    Locked lock(self);
    py::object rec = record_of(self, get(reset_codes(self), code));
    return rec.is_none() ? rec : copy_record(rec);
}

py::object set_reset_code(kit::Call& c) {
    py::handle self = c[0], email = c[1], code = c[2];
    require_str(email, "email");
    require_str(code, "code");
    py::object key = lower(email);
    Locked lock(self);
    py::object name = get(email_index(self), key);
    if (name.is_none() || !truth(name)) return py::none();
    give_code(self, name, code);
    return py::none();
}

// set_reset_code_for_user(self, username, code): the code for the user of that name (exact);
// true when the user exists.
py::object set_reset_code_for_user(kit::Call& c) {
    py::handle self = c[0], username = c[1], code = c[2];
    require_str(username, "username");
    require_str(code, "code");
    Locked lock(self);
    if (!contains(users(self), username)) return py::bool_(false);
    give_code(self, username, code);
    return py::bool_(true);
}

py::object update_password(kit::Call& c) {
    require_str(c[1], "reset_code");
    require_str(c[2], "hashed_password");
    Locked lock(c[0]);
    use_code(c[0], c[1], c[2]);
    return py::none();
}

// redeem_reset_code(self, reset_code, hashed_password): update_password that tells whether the
// code was live (true: the hash is stored, and no other caller can use the code again).
py::object redeem_reset_code(kit::Call& c) {
    require_str(c[1], "reset_code");
    require_str(c[2], "hashed_password");
    Locked lock(c[0]);
    return py::bool_(use_code(c[0], c[1], c[2]));
}

// update_profile(self, username, **fields)
py::object update_profile(kit::Call& c) {
    py::handle self = c[0], username = c[1], fields = c[2];
    require_str(username, "username");
    PyObject* email = PyDict_GetItemWithError(fields.ptr(), literal("email"));
    if (!email && PyErr_Occurred()) fail();
    py::object key;
    if (email) {
        require_str(email, "email");  // the index holds lower-cased text only
        key = lower(email);
    }
    Locked lock(self);
    py::object all = users(self);
    if (!contains(all, username)) {
        py::object quoted = steal(PyObject_Repr(username.ptr()));
        raise_text(PyExc_LookupError, cat({py::str("User "), quoted, py::str(" not found")}));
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

py::object username_exists(kit::Call& c) {
    require_str(c[1], "username");
    Locked lock(c[0]);
    return py::bool_(contains(users(c[0]), c[1]));
}

py::object email_exists(kit::Call& c) {
    require_str(c[1], "email");
    py::object key = lower(c[1]);
    Locked lock(c[0]);
    return py::bool_(contains(email_index(c[0]), key));
}

const char* const kAddUserParams =
    "self, username: str, plain_password: str, email: str, first: str = '', middle: str = '', last: str = ''";

}  // namespace

py::object build_user_store(py::module_& m) {
    kit::ClassBuilder cls(m, "_UserStore", "Thread-safe in-memory user store.");
    cls.method("__init__", "self", init);
    cls.method("add_user", (std::string(kAddUserParams) + ", **extra").c_str(), add_user, false,
               "Add or replace a user.  Password is bcrypt-hashed automatically.");
    cls.method("insert_user", kAddUserParams, insert_user, false,
               "Add a new user.  LookupError when the user name or the e-mail address is taken; the test\n"
               "and the insert are one step under the store's lock.");
    cls.method("get_by_username_or_email", "self, identifier: str", get_by_username_or_email, false,
               "A copy of the user record found by user name, else by e-mail address (any letter case), or None.");
    cls.method("get_by_reset_code", "self, code: str", get_by_reset_code, false,
               "A copy of the record of the user holding the reset code, or None; the code stays valid.");
    cls.method("set_reset_code", "self, email: str, code: str", set_reset_code, false,
               "Give the user of that e-mail address this code as its only reset code.");
    cls.method("set_reset_code_for_user", "self, username: str, code: str", set_reset_code_for_user, false,
               "Give the user of that name this code as its only reset code; False for an unknown user.");
    cls.method("update_password", "self, reset_code: str, hashed_password: str", update_password, false,
               "Use the reset code up and store the hash for its user.");
    cls.method("redeem_reset_code", "self, reset_code: str, hashed_password: str", redeem_reset_code, false,
               "Use the reset code up and store the hash for its user; True when the code was live.");
    cls.method("update_profile", "self, username: str, **fields", update_profile, false,
               "Set the given fields of a stored user; LookupError for an unknown user.");
    cls.method("username_exists", "self, username: str", username_exists, false);
    cls.method("email_exists", "self, email: str", email_exists, false);
    return cls.build(py::make_tuple(kit::import("builtins").attr("object")));
}

}  // namespace pellacourt
