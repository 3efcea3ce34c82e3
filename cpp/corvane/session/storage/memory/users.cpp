// Users, reset codes and profiles, through the user store attached to the backend.
//
// The store is the in-memory session server's user store; every operation here reads and writes
// it through its own methods, looked up when the operation runs: get_by_username_or_email,
// get_by_reset_code, add_user, set_reset_code, update_password (redeem_reset_code when it has
// one), update_profile. What the store does not keep (a user's id and creation time) this backend
// keeps beside it, so that records have the shape the session object and the session server read
// from every backend.
#include "memory.hpp"
#include "full_name.hpp"

namespace memory {
using namespace kit::pyops;

namespace {

py::object store_of(py::handle self) { return state(self, "_user_store"); }

[[noreturn]] void no_store(const char* op) {
    PyErr_Format(PyExc_NotImplementedError, "%s needs a user store: attach one with attach_user_store(store)", op);
    fail();
}

bool any_text(std::initializer_list<py::handle> values) {
    for (py::handle v : values)
        if (!v.is_none() && truth(v)) return true;
    return false;
}

// The id this backend gives a user, assigned when the backend first sees the user.
py::object user_id(py::handle self, py::handle username, bool fresh = false) {
    py::object stamp = now();
    kit::Locked held(state(self, "_lock"));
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
    kit::Locked held(state(self, "_create_lock"));
    py::object known = call_method(store, literal("get_by_username_or_email"), {username});
    if (!known.is_none() && compare(field(known, "username"), username, Py_EQ)) {
        PyErr_SetString(PyExc_LookupError, "User already exists");
        fail();
    }
    call_star(get_attr(store, "add_user"), args, extra);
}

// ---- operations -------------------------------------------------------------------------------

constexpr kit::Signature kAttach{"self, store"};
py::object attach_user_store(kit::Call& c) {
    auto [self, store] = kit::args<kAttach, "self", "store">(c);
    set_attr(self, "_user_store", store);
    return py::none();
}

py::object supports_user_management(kit::Call& c) {
    return py::bool_(!store_of(kit::arg<backend::kSelf, "self">(c)).is_none());
}

py::object get_user_by_username_or_email(kit::Call& c) {
    auto [self, text] = backend::user_by_name_args(c);
    py::object store = store_of(self);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_username_or_email"), {text});
    if (rec.is_none()) return rec;
    return user_record(self, rec);
}

py::object get_user_by_reset_code(kit::Call& c) {
    auto [self, code] = backend::user_by_code_args(c);
    py::object store = store_of(self);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_reset_code"), {code});
    if (rec.is_none()) return rec;
    return user_record(self, rec, code);
}

py::object create_user(kit::Call& c) {
    auto [self, username, hash, email, first, middle, last, street, city, country] = backend::create_user_args(c);
    py::object store = store_of(self);
    if (store.is_none()) no_store("create_user");

    // The store hashes the plain password it is given; the caller's hash replaces that one, and
    // the full name follows the storage's rule (the empty text when no name part is given).
    auto text_or_empty = [](py::handle v) { return v.is_none() ? py::str("") : py::reinterpret_borrow<py::str>(v); };
    py::tuple args = py::make_tuple(username, py::str(""), email, text_or_empty(first), text_or_empty(middle),
                                    text_or_empty(last));
    py::dict extra;
    extra["password"] = hash;
    extra["fullname"] = kit::full_name({first, middle, last}, kit::NameParts::texts_only);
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
    auto [self, code, hash] = backend::reset_password_args(c);
    py::object store = store_of(self);
    if (store.is_none()) no_store("update_user_password_by_reset_code");
    // a store that can tell whether the code was live (the in-memory session server's) is asked
    // to, so that of two resets with one code the second learns it came too late
    if (py::object redeem = find_attr(store, literal("redeem_reset_code")))
        return py::bool_(truth(redeem(code, hash)));
    call_method(store, literal("update_password"), {code, hash});
    return py::none();
}

py::object set_user_reset_code(kit::Call& c) {
    auto [self, email, code] = backend::set_reset_code_args(c);
    py::object store = store_of(self);
    if (store.is_none()) no_store("set_user_reset_code");
    call_method(store, literal("set_reset_code"), {email, code});
    return py::none();
}

py::object get_user_profile(kit::Call& c) {
    auto [self, username] = backend::user_profile_args(c);
    py::object store = store_of(self);
    if (store.is_none()) return py::none();
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return rec;
    py::object id = record_id(self, rec);
    py::object created = field(rec, "create_time");
    if (created.is_none()) {
        kit::Locked held(state(self, "_lock"));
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

py::object update_user_profile(kit::Call& c) {
    auto [self, username, first, middle, last, email, street, city, country, zip, line2, sm_img, lg_img] =
        backend::update_profile_args(c);
    py::object store = store_of(self);
    if (store.is_none()) no_store("update_user_profile");

    // the stored user the name (or the address recorded at login) stands for
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    py::object target = rec.is_none() ? py::reinterpret_borrow<py::object>(username) : field(rec, "username");
    bool has_address = false;
    if (!rec.is_none())
        for (const char* k : {"street", "city", "country", "zip", "line2"})
            if (contains(rec, py::str(k))) has_address = true;

    py::object fullname = kit::full_name({first, middle, last}, kit::NameParts::texts_only);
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

const kit::Member kMembers[] = {
    {"attach_user_store", kAttach, attach_user_store, kit::plain,
     "Serve the user operations from this user store (the in-memory session server's)."},
    {"supports_user_management", backend::kSelf, supports_user_management, kit::plain,
     "True while a user store is attached."},
    {"get_user_by_username_or_email", backend::kUserByName, get_user_by_username_or_email, kit::plain,
     "The user record (password hash included) found by user name, else by e-mail address, else None."},
    {"get_user_by_reset_code", backend::kUserByCode, get_user_by_reset_code, kit::plain,
     "The user record holding the reset code, or None."},
    {"create_user", backend::kCreateUser, create_user, kit::plain,
     "Store a new user with the given password hash; return its id as text."},
    {"update_user_password_by_reset_code", backend::kResetPassword, update_user_password_by_reset_code, kit::plain,
     "Replace the password hash of the user holding the code, and use the code up.\n\n"
     ":return: with a store that has redeem_reset_code, True when this call used the code\n"
     "    up and False when it was not live; otherwise None"},
    {"set_user_reset_code", backend::kSetResetCode, set_user_reset_code, kit::plain,
     "Give the user with that e-mail address this reset code."},
    {"get_user_profile", backend::kUserProfile, get_user_profile, kit::plain,
     "The user's profile (never the password hash), or None."},
    {"update_user_profile", backend::kUpdateProfile, update_user_profile, kit::plain,
     "Write the profile fields of the user; LookupError for an unknown user."},
};

}  // namespace

std::span<const kit::Member> user_members() { return kMembers; }

}  // namespace memory
