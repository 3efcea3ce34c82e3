// The constructor, the users added in code or from CORVANE_USERS, and the two login hooks.
#include "pellacourt.hpp"

#include "passwords.hpp"

#include <utility>
#include <vector>

namespace pellacourt {
namespace {

constexpr kit::Signature kSelf{"self"};

// __init__: a new store, a new in-memory backend serving its user operations from that store,
// then the next constructor (Mardonel's) over that backend.
py::object init(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    py::object store = this_module.global("_UserStore")();
    set_attr(self, "_user_store", store);
    py::object backend = this_module.global("InMemorySessionStorage")();
    call_method(backend, literal("attach_user_store"), {store});
    py::object next =
        get_attr(kit::import("builtins").attr("super")(this_module.global("Pellacourt"), self), "__init__");
    next(py::arg("storage_backend") = backend);
    return py::none();
}

constexpr kit::Signature kAddUser{
    "self, username: str, plain_password: str, email: str, first: str = '', middle: str = '', last: str = '', "
    "**extra"};
py::object add_user(kit::Call& c) {
    auto [self, username, password, email, first, middle, last, given_extra] =
        kit::args<kAddUser, "self", "username", "plain_password", "email", "first", "middle", "last", "extra">(c);
    py::tuple args = py::make_tuple(username, password, email, first, middle, last);
    py::dict extra = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(given_extra.ptr())).release());
    call_star(get_attr(store_of(self), "add_user"), args, extra);
    this_module.log("info", "User %r added to Pellacourt", {username});
    return py::none();
}

// load_users_from_env: users from CORVANE_USERS, "name:password:email" entries separated by
// commas. A malformed entry is reported by its position only: any of its fields may be a piece
// of a password (one that held a comma or lost a colon).
py::object load_users_from_env(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    py::object environ = get_attr(sys_module("os"), "environ");
    py::object value = get(environ, literal("CORVANE_USERS"), literal(""));
    if (!truth(call_method(value, literal("strip")))) return py::none();
    py::object entries = call_method(value, literal("split"), {literal(",")});
    EnvUsersLoad load;
    // the fields of each entry and its key (both null for a malformed one), all known before the
    // first user is added, so that the load sets aside the hashes of every entry of the value
    std::vector<std::pair<py::object, py::object>> parsed;
    for (py::handle entry : entries) {
        py::object trimmed = call_method(entry, literal("strip"));
        py::object fields = call_method(trimmed, literal("split"), {literal(":")});
        if (length(fields) < 3) {
            parsed.emplace_back();
            continue;
        }
        py::object digest = load.entry(get_item(fields, py::int_(0)), get_item(fields, py::int_(1)),
                                       get_item(fields, py::int_(2)));
        parsed.emplace_back(std::move(fields), std::move(digest));
    }
    py::int_ count(parsed.size());
    for (size_t i = 0; i < parsed.size(); ++i) {
        auto& [fields, digest] = parsed[i];
        if (!fields) {
            this_module.log("warning", "Skipping malformed CORVANE_USERS entry %d of %d", {py::int_(i + 1), count});
            continue;
        }
        py::object username = get_item(fields, py::int_(0));
        py::object password = get_item(fields, py::int_(1)), email = get_item(fields, py::int_(2));
        {
            EnvEntryHash once(load, digest, password);
            call_method(self, literal("add_user"), {username, password, email});
        }
        this_module.log("info", "Loaded user %r from CORVANE_USERS env var", {username});
    }
    return py::none();
}

// _authenticate_user: the password against the stored hash of the user found by name or
// address; any failure of the check is a refusal.
constexpr kit::Signature kAuthenticate{"self, username: str, password: str"};
py::object authenticate_user(kit::Call& c) {
    auto [self, username, password] = kit::args<kAuthenticate, "self", "username", "password">(c);
    py::object rec = call_method(store_of(self), literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return py::bool_(false);
    try {
        py::object stored = get(rec, literal("password"), literal(""));
        py::object given = kit::password_bytes(password);
        py::object hashed = kit::stored_hash_bytes(stored);
        return py::bool_(truth(call_method(this_module.global("bcrypt"), literal("checkpw"), {given, hashed})));
    } catch (...) {
        kit::caught_exception();  // the Exception family is a refusal; anything else passes
    }
    return py::bool_(false);
}

py::object has_user_management(kit::Call&) { return py::bool_(true); }

const kit::Member kMembers[] = {
    {"__init__", kSelf, init},
    {"add_user", kAddUser, add_user, kit::plain,
     "Add or replace a user of this connection's store (the password is bcrypt-hashed); further\n"
     "named values become extra fields of the user's record."},
    {"load_users_from_env", kSelf, load_users_from_env, kit::plain,
     "Add the users listed in CORVANE_USERS (comma-separated username:password:email entries).\n"
     "Each entry is bcrypt-hashed once per process; later loads of the same value reuse the\n"
     "hashes, and a changed value costs a hash for each entry that changed. A malformed entry\n"
     "is skipped with a warning that gives its position only."},
    {"_authenticate_user", kAuthenticate, authenticate_user},
    {"_has_user_management", kSelf, has_user_management},
};

void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
KIT_PIECE(members(), "server", define);

}  // namespace
}  // namespace pellacourt
