// The constructor, the users added in code or from CORVANE_USERS, and the two login hooks.
#include "pellacourt.hpp"

#include "passwords.hpp"

namespace pellacourt {
namespace {

py::object store_of(py::handle self) { return get_attr(self, "_user_store"); }

// __init__(self): a new store, a new in-memory backend serving its user operations from that
// store, then the next constructor (Mardonel's) over that backend.
py::object init(kit::Call& c) {
    py::handle self = c[0];
    py::object store = global("_UserStore")();
    set_attr(self, "_user_store", store);
    py::object backend = global("InMemorySessionStorage")();
    call_method(backend, literal("attach_user_store"), {store});
    py::object next = get_attr(kit::import("builtins").attr("super")(global("Pellacourt"), self), "__init__");
    next(py::arg("storage_backend") = backend);
    return py::none();
}

// add_user(self, username, plain_password, email, first='', middle='', last='', **extra)
py::object add_user(kit::Call& c) {
    static const char* const names[] = {"username", "plain_password", "email", "first", "middle", "last"};
    for (int i = 0; i < 6; ++i) require_str(c[i + 1], names[i]);
    py::tuple args = py::make_tuple(c[1], c[2], c[3], c[4], c[5], c[6]);
    py::dict extra = py::reinterpret_steal<py::dict>(steal(PyDict_Copy(c[7].ptr())).release());
    call_star(get_attr(store_of(c[0]), "add_user"), args, extra);
    log("info", "User %r added to Pellacourt", {c[1]});
    return py::none();
}

// The entry as the warning shows it: every field after the first masked, so no password reaches
// a log.
py::object masked(py::handle entry) {
    py::list fields = py::list(call_method(entry, literal("split"), {literal(":")}));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(fields.ptr()); ++i)
        if (PyList_SetItem(fields.ptr(), i, Py_NewRef(literal("***"))) < 0) fail();
    return steal(PyUnicode_Join(literal(":"), fields.ptr()));
}

// load_users_from_env(self): users from CORVANE_USERS, "name:password:email" entries separated
// by commas.
py::object load_users_from_env(kit::Call& c) {
    py::handle self = c[0];
    py::object environ = get_attr(sys_module("os"), "environ");
    py::object value = get(environ, literal("CORVANE_USERS"), literal(""));
    if (!truth(call_method(value, literal("strip")))) return py::none();
    py::object entries = call_method(value, literal("split"), {literal(",")});
    for (py::handle entry : entries) {
        py::object trimmed = call_method(entry, literal("strip"));
        py::object fields = call_method(trimmed, literal("split"), {literal(":")});
        if (length(fields) < 3) {
            log("warning", "Skipping malformed CORVANE_USERS entry: %r", {masked(entry)});
            continue;
        }
        py::object username = get_item(fields, py::int_(0));
        py::object password = get_item(fields, py::int_(1)), email = get_item(fields, py::int_(2));
        {
            EnvEntryHash once(username, password, email);
            call_method(self, literal("add_user"), {username, password, email});
        }
        log("info", "Loaded user %r from CORVANE_USERS env var", {username});
    }
    return py::none();
}

// _authenticate_user(self, username, password): the password against the stored hash of the
// user found by name or address; any failure of the check is a refusal.
py::object authenticate_user(kit::Call& c) {
    py::handle self = c[0], username = c[1], password = c[2];
    require_str(username, "username");
    require_str(password, "password");
    py::object rec = call_method(store_of(self), literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return py::bool_(false);
    try {
        py::object stored = get(rec, literal("password"), literal(""));
        py::object given = kit::password_bytes(password);
        py::object hashed = kit::stored_hash_bytes(stored);
        return py::bool_(truth(call_method(global("bcrypt"), literal("checkpw"), {given, hashed})));
    } catch (...) {
        kit::caught_exception();  // the Exception family is a refusal; anything else passes
    }
    return py::bool_(false);
}

py::object has_user_management(kit::Call&) { return py::bool_(true); }

}  // namespace

void server_methods(std::vector<Method>& out) {
    out.push_back({"__init__", "self", init, false});
    out.push_back({"add_user",
                   "self, username: str, plain_password: str, email: str, first: str = '', middle: str = '', "
                   "last: str = '', **extra",
                   add_user, false,
                   "Add or replace a user of this connection's store (the password is bcrypt-hashed); further\n"
                   "named values become extra fields of the user's record."});
    out.push_back({"load_users_from_env", "self", load_users_from_env, false,
                   "Add the users listed in CORVANE_USERS (comma-separated username:password:email entries).\n"
                   "Each entry is bcrypt-hashed once per process; later loads of the same entry reuse its hash."});
    out.push_back({"_authenticate_user", "self, username: str, password: str", authenticate_user, false});
    out.push_back({"_has_user_management", "self", has_user_management, false});
}

}  // namespace pellacourt
