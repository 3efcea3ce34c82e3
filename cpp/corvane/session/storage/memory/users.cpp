// Users, reset codes and profiles, through the user store attached to the backend.
//
// The store is the in-memory session server's user store; every operation here reads and writes
// it through its own methods, looked up when the operation runs: get_by_username_or_email,
// get_by_reset_code, add_user, set_reset_code, update_password, update_profile. What the store
// does not keep (a user's id and creation time) this backend keeps beside it, so that records
// have the shape the session object and the session server read from every backend.
#include "memory.hpp"

namespace memory {
using namespace kit::pyops;

namespace {

py::object store_of(py::handle self) { return state(self, "_user_store"); }

[[noreturn]] void no_store(const char* op) {
    PyErr_Format(PyExc_NotImplementedError, "%s needs a user store: attach one with attach_user_store(store)", op);
    fail();
}

// The non-empty ones of first, middle and last, joined by one blank (the empty text for none).
py::object full_name(py::handle first, py::handle middle, py::handle last) {
    py::list parts;
    for (py::handle p : {first, middle, last})
        if (!p.is_none() && truth(p)) parts.append(p);
    return steal(PyUnicode_Join(py::str(" ").ptr(), parts.ptr()));
}

bool any_text(std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (!v.is_none() && truth(v)) return true;
    return false;
}

// The id this backend gives a user, assigned when the backend first sees the user.
py::object user_id(py::handle self, py::handle username, bool fresh = false) {
    py::object stamp = now();
    Locked lock(self);
    py::object ids = state(self, "_user_ids");
    if (!fresh) {
        py::object id = get(ids, username);
        if (!id.is_none()) return id;
    }
    py::object id = steal(PyNumber_Add(state(self, "_last_user_id").ptr(), py::int_(1).ptr()));
    set_attr(self, "_last_user_id", id);
    set_item(ids, username, id);
    set_item(state(self, "_user_created"), username, stamp);
    return id;
}

// A field of the store's record: the record's own value when it has one, else None.
py::object field(py::handle rec, const char* key) { return get(rec, py::str(key)); }

py::object record_id(py::handle self, py::handle rec) {
    py::object id = field(rec, "id");
    return id.is_none() ? user_id(self, field(rec, "username")) : id;
}

// The user record of a stored user, with the keys of the user lookups (and the reset code).
py::object user_record(py::handle self, py::handle rec, py::handle code = py::handle()) {
    py::dict out;
    out["address_id"] = field(rec, "address_id");
    out["email"] = field(rec, "email");
    out["first"] = field(rec, "first");
    out["fullname"] = field(rec, "fullname");
    out["id"] = record_id(self, rec);
    out["last"] = field(rec, "last");
    out["lg_img"] = field(rec, "lg_img");
    out["middle"] = field(rec, "middle");
    out["password"] = field(rec, "password");
    if (code) out["reset_password_request_code"] = code;
    out["sm_img"] = field(rec, "sm_img");
    out["username"] = field(rec, "username");
    return out;
}

// The store's add_user replaces a user of the same name. A new account must not: the name is
// tested and the user added under the backend's `_create_lock`, so two registrations of one name
// through this backend cannot overwrite each other. (A lock of its own: the store hashes a
// password inside add_user, and the state lock must not be held that long.)
void add_new_user(py::handle self, py::handle store, py::handle username, py::handle args, py::handle extra) {
    py::object lock = state(self, "_create_lock");
    call_method(lock, literal("acquire"));
    try {
        py::object known = call_method(store, literal("get_by_username_or_email"), {username});
        if (!known.is_none() && compare(field(known, "username"), username, Py_EQ)) {
            PyErr_SetString(PyExc_LookupError, "User already exists");
            fail();
        }
        call_star(get_attr(store, "add_user"), args, extra);
    } catch (...) {
        // the failure is held by the C++ exception: the release runs with no Python error set
        call_method(lock, literal("release"));
        throw;
    }
    call_method(lock, literal("release"));
}

// ---- operations -------------------------------------------------------------------------------

py::object attach_user_store(kit::Call& c) {
    set_attr(c[0], "_user_store", c[1]);
    return py::none();
}

py::object supports_user_management(kit::Call& c) { return py::bool_(!store_of(c[0]).is_none()); }

py::object get_user_by_username_or_email(kit::Call& c) {
    check_text("username_or_email", c[1]);
    py::object store = store_of(c[0]);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_username_or_email"), {c[1]});
    if (rec.is_none()) return rec;
    return user_record(c[0], rec);
}

py::object get_user_by_reset_code(kit::Call& c) {
    check_text("reset_code", c[1]);
    py::object store = store_of(c[0]);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_reset_code"), {c[1]});
    if (rec.is_none()) return rec;
    return user_record(c[0], rec, c[1]);
}

py::object create_user(kit::Call& c) {
    py::handle self = c[0], username = c[1], hash = c[2], email = c[3];
    py::handle first = c[4], middle = c[5], last = c[6], street = c[7], city = c[8], country = c[9];
    check_text("username", username);
    check_text("hashed_password", hash);
    check_text("email", email);
    const char* optional[] = {"first", "middle", "last", "street", "city", "country"};
    for (int i = 0; i < 6; ++i) check_text(optional[i], c[4 + i], true);
    py::object store = store_of(self);
    if (store.is_none()) no_store("create_user");

    // The store hashes the plain password it is given; the caller's hash replaces that one, and
    // the full name follows the storage's rule (the empty text when no name part is given).
    auto text_or_empty = [](py::handle v) { return v.is_none() ? py::str("") : py::reinterpret_borrow<py::str>(v); };
    py::tuple args = py::make_tuple(username, py::str(""), email, text_or_empty(first), text_or_empty(middle),
                                    text_or_empty(last));
    py::dict extra;
    extra["password"] = hash;
    extra["fullname"] = full_name(first, middle, last);
    if (any_text({street, city, country})) {
        extra["street"] = street;
        extra["city"] = city;
        extra["country"] = country;
        extra["zip"] = py::none();
        extra["line2"] = py::none();
    }
    add_new_user(self, store, username, args, extra);
    return str_of(user_id(self, username, true));
}

py::object update_user_password_by_reset_code(kit::Call& c) {
    check_text("reset_code", c[1]);
    check_text("hashed_password", c[2]);
    py::object store = store_of(c[0]);
    if (store.is_none()) no_store("update_user_password_by_reset_code");
    call_method(store, literal("update_password"), {c[1], c[2]});
    return py::none();
}

py::object set_user_reset_code(kit::Call& c) {
    check_text("email", c[1]);
    check_text("reset_code", c[2]);
    py::object store = store_of(c[0]);
    if (store.is_none()) no_store("set_user_reset_code");
    call_method(store, literal("set_reset_code"), {c[1], c[2]});
    return py::none();
}

py::object get_user_profile(kit::Call& c) {
    py::handle self = c[0], username = c[1];
    check_text("username", username);
    py::object store = store_of(self);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return rec;
    py::object id = record_id(self, rec);
    py::object created = field(rec, "create_time");
    if (created.is_none()) {
        Locked lock(self);
        created = get(state(self, "_user_created"), field(rec, "username"));
    }
    py::object active = field(rec, "active");
    py::dict out;
    out["id"] = id;
    out["username"] = username;  // the name asked for
    for (const char* k : {"email", "fullname", "first", "middle", "last", "street", "city", "country", "zip", "line2"})
        out[k] = field(rec, k);
    out["create_time"] = created;
    out["sm_img"] = field(rec, "sm_img");
    out["lg_img"] = field(rec, "lg_img");
    out["active"] = active.is_none() ? py::int_(1) : active;
    out["expiry_time"] = field(rec, "expiry_time");
    out["signature"] = field(rec, "signature");
    return out;
}

constexpr const char* kProfileFields[] = {"first",   "middle",   "last",  "email",  "street", "city",
                                          "country", "zip_code", "line2", "sm_img", "lg_img"};

py::object update_user_profile(kit::Call& c) {
    py::handle self = c[0], username = c[1];
    check_text("username", username);
    for (int i = 0; i < 11; ++i) check_text(kProfileFields[i], c[2 + i], true);
    py::handle first = c[2], middle = c[3], last = c[4], email = c[5], street = c[6], city = c[7], country = c[8],
               zip = c[9], line2 = c[10], sm_img = c[11], lg_img = c[12];
    py::object store = store_of(self);
    if (store.is_none()) no_store("update_user_profile");

    // the stored user the name (or the address recorded at login) stands for
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    py::object target = rec.is_none() ? py::reinterpret_borrow<py::object>(username) : field(rec, "username");
    bool has_address = false;
    if (!rec.is_none())
        for (const char* k : {"street", "city", "country", "zip", "line2"})
            if (contains(rec, py::str(k))) has_address = true;

    py::object fullname = full_name(first, middle, last);
    py::dict fields;
    fields["first"] = first;
    fields["middle"] = middle;
    fields["last"] = last;
    fields["fullname"] = fullname;
    // the store indexes users by address text: an absent address leaves the stored one
    if (!email.is_none()) fields["email"] = email;
    // address fields are written for a user who has an address, or when one is given
    if (has_address || any_text({street, city, country})) {
        fields["street"] = street;
        fields["city"] = city;
        fields["country"] = country;
        fields["zip"] = zip;
        fields["line2"] = line2;
    }
    fields["sm_img"] = sm_img;
    fields["lg_img"] = lg_img;
    call_star(get_attr(store, "update_profile"), py::make_tuple(target), fields);

    py::dict out;
    out["username"] = username;
    out["email"] = email;
    out["fullname"] = fullname;
    out["first"] = first;
    out["middle"] = middle;
    out["last"] = last;
    out["street"] = street;
    out["city"] = city;
    out["country"] = country;
    out["zip"] = zip;
    out["line2"] = line2;
    out["sm_img"] = sm_img;
    out["lg_img"] = lg_img;
    return out;
}

}  // namespace

void define_users(kit::ClassBuilder& cls) {
    cls.method("attach_user_store", "self, store", attach_user_store, false,
               "Serve the user operations from this user store (the in-memory session server's).");
    cls.method("supports_user_management", "self", supports_user_management, false,
               "True while a user store is attached.");
    cls.method("get_user_by_username_or_email", "self, username_or_email", get_user_by_username_or_email, false,
               "The user record (password hash included) found by user name, else by e-mail address, else None.");
    cls.method("get_user_by_reset_code", "self, reset_code", get_user_by_reset_code, false,
               "The user record holding the reset code, or None.");
    cls.method("create_user",
               "self, username, hashed_password, email, first=None, middle=None, last=None, street=None, city=None, "
               "country=None",
               create_user, false, "Store a new user with the given password hash; return its id as text.");
    cls.method("update_user_password_by_reset_code", "self, reset_code, hashed_password",
               update_user_password_by_reset_code, false,
               "Replace the password hash of the user holding the code, and use the code up.");
    cls.method("set_user_reset_code", "self, email, reset_code", set_user_reset_code, false,
               "Give the user with that e-mail address this reset code.");
    cls.method("get_user_profile", "self, username", get_user_profile, false,
               "The user's profile (never the password hash), or None.");
    cls.method("update_user_profile",
               "self, username, first=None, middle=None, last=None, email=None, street=None, city=None, "
               "country=None, zip_code=None, line2=None, sm_img=None, lg_img=None",
               update_user_profile, false, "Write the profile fields of the user; LookupError for an unknown user.");
}

}  // namespace memory
