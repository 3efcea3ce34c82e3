// corvane.session.Haldimer: the session object of one connection.
//
// A Haldimer stands between a connection and one storage backend. It remembers only the client's
// session token (SessionId) and the backend's id of that session (DbSessionId); every question
// and every change goes to the backend, looked up on the object (`_backend`) when each call
// runs. Nothing is cached and no lock is taken: the two attributes are each read or written in
// one step, and whatever safety concurrent calls need is the backend's.
//
// The storage modules (MySQL, in-memory) and pondrel are imported only in the step that needs
// them. Module globals (datetime, re, logger, the two module helpers) are looked up when each
// call runs, so applications and tests may replace them.
#include "kit.hpp"
#include "module_home.hpp"

namespace py = pybind11;
using namespace kit::pyops;

namespace {

constexpr const char* kModule = "corvane.session.Haldimer";
constexpr const char* kDefaultSchema = "quintora";
constexpr const char* kConnector = "mysqlconnector";
constexpr const char* kNoRawConnection =
    "createSessionDbConnection() is only available when using MySQLSessionStorage.";

kit::ModuleHome g_home;  // the globals are read from the module in use

PyObject* current_module() { return g_home.current(); }

py::object global(const char* name) { return get_attr(current_module(), name); }

// ---- declared types ----

// A parameter declared as text takes exactly a str (not a subclass, not None).
void require_str(py::handle value, const char* name) {
    if (PyUnicode_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                 Py_TYPE(value.ptr())->tp_name);
    fail();
}

// A result declared as `type` (or none): anything else raises.
py::object expect(py::object value, PyTypeObject* type) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), type)) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value.ptr())->tp_name);
    fail();
}

// ---- logging ----

// logger.debug(fmt, *args) through the module's logger, only when debug is enabled.
void debug(const char* fmt, std::initializer_list<py::handle> args = {}) {
    py::object lg = global("logger");
    if (!kit::is_enabled(lg, 10)) return;
    PyObject* stack[6];
    size_t n = 0;
    stack[n++] = lg.ptr();
    py::str text(fmt);
    stack[n++] = text.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    steal(PyObject_VectorcallMethod(literal("debug"), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// ---- small helpers ----

py::object backend(py::handle self) { return get_attr(self, "_backend"); }
py::object session_id(py::handle self) { return get_attr(self, "SessionId"); }

// backend.<op>(*args), the method looked up when the call runs
py::object backend_call(py::handle self, const char* op, std::initializer_list<py::handle> args = {}) {
    return call_method(backend(self), literal(op), args);
}

py::object self_call(py::handle self, const char* method) { return call_method(self, literal(method)); }

// `from <module> import <name>`: a module without the name is an ImportError, as the statement gives.
py::object import_from(const char* module, const char* name) {
    py::object found = find_attr(kit::import(module), name);
    if (!found) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        fail();
    }
    return found;
}

bool is_datetime(py::handle value) {
    return is_instance(value, get_attr(global("datetime"), "datetime"));
}

// ---- module functions ----

// The schema-name rule: keep a-z, A-Z, 0-9, underscore and hyphen; nothing left is "quintora".
py::object sanitize_schema_name(kit::Call& c) {
    require_str(c[0], "schema_name");
    py::object cleaned = call_method(global("re"), literal("sub"), {py::str("[^a-zA-Z0-9_-]"), py::str(""), c[0]});
    if (length(cleaned) == 0) return py::str(kDefaultSchema);
    return cleaned;
}

py::object build_default_backend(kit::Call& c) {
    py::object db_config = c.arg(0), schema = c.arg(1);
    require_str(schema, "use_schema_name");
    if (!db_config.is_none()) {
        py::object cls = import_from("corvane.session.storage.mysql", "MySQLSessionStorage");
        return cls(db_config, py::arg("use_schema_name") = schema);
    }
    py::object cls = import_from("corvane.session.storage.memory", "InMemorySessionStorage");
    return cls();
}

// ---- construction ----

py::object construct(kit::Call& c) {
    py::handle self = c[0];
    py::object db_config = c.arg(1), schema = c.arg(2), storage_backend = c.arg(3);
    require_str(schema, "use_schema_name");
    debug("Haldimer __init__ called");
    if (!storage_backend.is_none()) {
        set_attr(self, "_backend", storage_backend);
        set_attr(self, "use_schema_name", schema);
        set_attr(self, "db_config", py::none());
    } else {
        py::object cleaned = global("_sanitize_schema_name")(schema);
        set_attr(self, "use_schema_name", cleaned);
        set_attr(self, "db_config", db_config);
        set_attr(self, "_backend", global("_build_default_backend")(db_config, cleaned));
        if (!db_config.is_none()) set_attr(self, "Connector", py::str(kConnector));
    }
    set_attr(self, "SessionId", py::none());
    set_attr(self, "DbSessionId", py::none());
    return py::none();
}

// ---- tokens ----

py::object generate_session_id(kit::Call& c) {
    return expect(backend_call(c[0], "generate_session_id"), &PyUnicode_Type);
}

py::object validate_new_session_id(kit::Call& c) {
    require_str(c[1], "new_sessionid");
    if (PyUnicode_GET_LENGTH(c[1].ptr()) != 64) return py::bool_(false);
    return backend_call(c[0], "consume_session_id", {c[1]});
}

// ---- session start ----

py::object parse_expiry(py::handle expiry) {
    try {
        return call_method(get_attr(global("datetime"), "datetime"), literal("strptime"),
                           {expiry, py::str("%Y-%m-%d %H:%M:%S")});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
}

py::object start(kit::Call& c) {
    py::handle self = c[0];
    py::object sessionid = c.arg(1), expiry = c.arg(2), peer = c.arg(3);
    require_str(sessionid, "sessionid");
    require_str(expiry, "expiry");
    require_str(peer, "peer");
    set_attr(self, "SessionId", sessionid);

    py::object expiry_time = parse_expiry(expiry);

    // peer: "type:host:port", further parts dropped; "type:host"; or a bare host
    py::object parts = call_method(peer, literal("split"), {py::str(":")});
    Py_ssize_t n = length(parts);
    py::object host_type = py::none(), host = peer, port = py::none();
    if (n >= 2) {
        host_type = get_item(parts, py::int_(0));
        host = get_item(parts, py::int_(1));
    }
    if (n >= 3) port = get_item(parts, py::int_(2));

    py::object db_id = backend_call(self, "start_session", {sessionid, expiry_time, host, host_type, port});
    set_attr(self, "DbSessionId", db_id);
    debug("Session started/resumed. DbSessionId: %s", {get_attr(self, "DbSessionId")});
    return py::none();
}

// ---- session-row writes: nothing without a session ----

py::object update_expiry(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    py::object expiry = is_datetime(c[2]) ? c.arg(2) : py::none();
    backend_call(self, "update_expiry", {session_id(self), expiry});
    return py::none();
}

py::object update_username(kit::Call& c) {
    py::handle self = c[0];
    require_str(c[2], "username");
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "update_username", {session_id(self), c[2]});
    return py::none();
}

py::object update_ip_address(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "update_ip_address", {session_id(self), c[2], c[3], c[4]});
    return py::none();
}

py::object open_connection(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "mark_opened", {session_id(self)});
    return py::none();
}

py::object login(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    debug("login: %s", {session_id(self)});
    backend_call(self, "mark_logged_in", {session_id(self)});
    return py::none();
}

py::object logged_off(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    debug("logging off: %s", {session_id(self)});
    backend_call(self, "mark_logged_out", {session_id(self)});
    return py::none();
}

py::object stop(kit::Call& c) {
    py::handle self = c[0];
    debug("Haldimer: stop");
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "mark_closed", {session_id(self)});
    return py::none();
}

// The interpreter is shutting down: modules are being torn down, and an import (which a backend
// or the logging machinery may need) fails with "sys.meta_path is None".
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// The finaliser closes the session row once more. An object whose construction failed never
// had a session: there is nothing to close. During interpreter shutdown it does nothing: the
// backend and its modules may already be gone, and the session row of a connection still alive
// at exit is left as it is (the close handler of a connection that ends normally has closed it);
// a failure at any other time leaves the finaliser and is reported as unraisable.
py::object finalise(kit::Call& c) {
    py::handle self = c[0];
    if (interpreter_finalizing()) return py::none();
    debug("Haldimer: del");
    if (!find_attr(self, "SessionId")) return py::none();
    self_call(self, "stop");
    return py::none();
}

// ---- login test ----

py::object is_logged_in(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::bool_(false);
    py::object rec = backend_call(self, "get_session", {session_id(self)});
    if (rec.is_none()) return py::bool_(false);
    bool logged_in = compare(get(rec, py::str("is_loggedIn")), py::int_(1), Py_EQ);
    py::object expiry = get(rec, py::str("expiry_time"));
    if (is_datetime(expiry)) {
        py::object now = call_method(get_attr(global("datetime"), "datetime"), literal("now"));
        logged_in = logged_in && compare(expiry, now, Py_GT);
    }
    return py::bool_(logged_in);
}

// ---- accessors ----

py::object get_session_id(kit::Call& c) { return expect(get_attr(c[0], "SessionId"), &PyUnicode_Type); }
py::object get_db_session_id(kit::Call& c) { return expect(get_attr(c[0], "DbSessionId"), &PyUnicode_Type); }

// ---- raw database connection ----

py::object create_session_db_connection(kit::Call& c) {
    py::handle self = c[0];
    py::object failure;
    try {
        py::object connection = import_from("pondrel.Connection", "Connection");
        return call_method(connection, literal("create"), {get_attr(self, "Connector"), get_attr(self, "db_config")});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        failure = kit::exc_value(e);
    }
    py::object err = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(kNoRawConnection);
    kit::raise_from(err, failure);
}

py::object get_connection(kit::Call& c) {
    if (get_attr(c[0], "db_config").is_none()) return py::none();
    return self_call(c[0], "createSessionDbConnection");
}

// ---- session variables ----

py::object set_variable(kit::Call& c) {
    py::handle self = c[0];
    require_str(c[2], "key");
    if (get_attr(self, "DbSessionId").is_none()) return py::none();
    backend_call(self, "set_variable", {get_attr(self, "DbSessionId"), c[2], c[3]});
    return py::none();
}

py::object get_variable(kit::Call& c) {
    py::handle self = c[0];
    require_str(c[1], "key");
    if (get_attr(self, "DbSessionId").is_none()) return py::none();
    return backend_call(self, "get_variable", {get_attr(self, "DbSessionId"), c[1]});
}

// ---- current user and profile ----

py::object get_current_user(kit::Call& c) {
    py::handle self = c[0];
    if (session_id(self).is_none()) return py::none();
    py::object rec = backend_call(self, "get_session", {session_id(self)});
    if (rec.is_none() || !truth(rec)) return py::none();
    return expect(get(rec, py::str("user_name")), &PyUnicode_Type);
}

py::object profile_value(py::handle self, const char* key) {
    py::object profile = self_call(self, "getUserProfile");
    if (!truth(profile)) return py::none();
    return expect(get(profile, py::str(key)), &PyUnicode_Type);
}

py::object small_image(kit::Call& c) { return profile_value(c[0], "sm_img"); }
py::object large_image(kit::Call& c) { return profile_value(c[0], "lg_img"); }
py::object first_name(kit::Call& c) { return profile_value(c[0], "first"); }

py::object current_users_functions(kit::Call&) { return py::list(); }

py::object get_user_profile(kit::Call& c) {
    py::handle self = c[0];
    py::object username = self_call(self, "getCurrentUser");
    debug("getUserProfile: username=%s", {username});
    py::object functions = self_call(self, "getCurrentUsersFunctions");
    py::object profile = py::none();
    if (PyUnicode_Check(username.ptr()) && PyUnicode_GET_LENGTH(username.ptr()) > 0)
        profile = backend_call(self, "get_user_profile", {username});
    if (profile.is_none()) {
        py::dict minimal;
        minimal["username"] = username;
        minimal["functions"] = functions;
        return minimal;
    }
    set_item(profile, py::str("functions"), functions);
    if (!PyDict_CheckExact(profile.ptr())) expect(profile, &PyDict_Type);
    return profile;
}

constexpr const char* kProfileFields[] = {"first", "middle", "last",  "email",  "street", "city",
                                          "country", "zip_code", "line2", "sm_img", "lg_img"};

py::object update_user_profile(kit::Call& c) {
    py::handle self = c[0];
    if (!truth(self_call(self, "isLoggedIn"))) kit::raise(PyExc_ValueError, "User not logged in");
    py::object username = self_call(self, "getCurrentUser");
    py::tuple args = py::make_tuple(username);
    py::dict kwargs;
    for (size_t i = 0; i < std::size(kProfileFields); ++i) kwargs[kProfileFields[i]] = c[1 + i];
    py::object result = call_star(get_attr(backend(self), "update_user_profile"), args, kwargs);
    return expect(result, &PyDict_Type);
}

// ---- permission test ----

py::object is_permitted(kit::Call& c) {
    py::handle self = c[0];
    require_str(c[1], "action");
    if (!truth(self_call(self, "isLoggedIn"))) return py::bool_(false);
    try {
        py::object functions = self_call(self, "getCurrentUsersFunctions");
        return py::bool_(length(functions) > 0);
    } catch (...) {
        kit::caught_exception();  // the Exception family answers false; anything else goes on
        return py::bool_(false);
    }
}

// ---- class assembly ----

struct Method {
    const char* name;
    const char* params;
    kit::Impl impl;
    const char* doc;
};

const Method kMethods[] = {
    {"__init__", "self, db_config=None, use_schema_name='quintora', storage_backend=None", construct,
     "Choose the backend: storage_backend as given; else MySQLSessionStorage from db_config (with the\n"
     "sanitised schema name); else a new InMemorySessionStorage."},
    {"generateSessionId", "self", generate_session_id, "A new one-time session token from the backend."},
    {"validateNewSessionId", "self, new_sessionid", validate_new_session_id,
     "Consume an issued, unused 64-character token; False for any other length without asking the backend."},
    {"start", "self, sessionid, expiry, peer", start,
     "Create or resume the session of the token. expiry: '%Y-%m-%d %H:%M:%S' text (anything else: no\n"
     "expiry); peer: 'type:host:port'."},
    {"updateExpiry", "self, conn, expiry", update_expiry,
     "Set the session's expiry: a datetime, anything else clears it."},
    {"updateUsername", "self, conn, username", update_username, "Record the session's user name."},
    {"updateIPaddress", "self, conn, peer_host_type, peer_host, peer_port", update_ip_address,
     "Replace the session's peer fields."},
    {"openConnection", "self, conn", open_connection, "Mark the session open."},
    {"login", "self, conn", login, "Mark the session logged in."},
    {"loggedOff", "self", logged_off, "Mark the session logged out."},
    {"stop", "self", stop, "Mark the session closed."},
    {"isLoggedIn", "self", is_logged_in,
     "True when the session's login flag is 1 and its expiry, when it is a datetime, lies ahead."},
    {"getSessionId", "self", get_session_id, "The current session token, or None."},
    {"getDbSessionId", "self", get_db_session_id, "The backend's id of the current session, or None."},
    {"createSessionDbConnection", "self", create_session_db_connection,
     "A new raw pondrel connection from db_config (only with MySQL storage built by this object)."},
    {"_get_connection", "self", get_connection, "None without db_config, else createSessionDbConnection()."},
    {"__del__", "self", finalise, nullptr},
    {"set", "self, conn, key, value", set_variable, "Store a session variable (dropped without a session)."},
    {"get", "self, key", get_variable, "Read a session variable (None without a session or for a missing key)."},
    {"getCurrentUser", "self", get_current_user, "The user name recorded on the session, or None."},
    {"getCurrentUsersSmallImage", "self", small_image, "The current user's sm_img, or None."},
    {"getCurrentUsersLargeImage", "self", large_image, "The current user's lg_img, or None."},
    {"getCurrentUsersFirst", "self", first_name, "The current user's first name, or None."},
    {"getCurrentUsersFunctions", "self", current_users_functions,
     "The current user's function list: empty here; subclasses override it to grant permissions."},
    {"getUserProfile", "self", get_user_profile,
     "The current user's profile record with 'functions' added, or {'username', 'functions'}."},
    {"updateUserProfile", "self, first, middle, last, email, street, city, country, zip_code, line2, sm_img, lg_img",
     update_user_profile, "Write the current user's profile fields; ValueError unless logged in."},
    {"isPermittedToPerform", "self, action", is_permitted,
     "True when logged in and the function list is not empty."},
};

void annotate(py::handle fn, std::initializer_list<std::pair<const char*, py::handle>> items) {
    py::dict d;
    for (auto& [k, v] : items) d[k] = v;
    set_attr(fn, "__annotations__", d);
}

const char* const kClassDoc =
    "Session object of one connection: the client's session token and the backend's session id,\n"
    "over one storage backend (_backend) that answers every question about the session.";

}  // namespace

PYBIND11_MODULE(Haldimer, m) {
    g_home.set(m.ptr());
    m.doc() = "Per-connection session state.";
    m.attr("datetime") = kit::import("datetime");
    m.attr("logging") = kit::import("logging");
    m.attr("re") = kit::import("re");
    py::object optional = kit::import("typing").attr("Optional");
    m.attr("Optional") = optional;
    py::object base = kit::import("corvane.session.storage.base").attr("SessionStorageBackend");
    m.attr("SessionStorageBackend") = base;
    m.attr("logger") = kit::get_logger(kModule);

    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object dict_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object list_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    py::object opt_str = optional[str_t];

    kit::FnOpts opts;
    opts.module = kModule;
    py::object sanitize = kit::function("_sanitize_schema_name", "schema_name", sanitize_schema_name, opts);
    annotate(sanitize, {{"schema_name", str_t}, {"return", str_t}});
    m.attr("_sanitize_schema_name") = sanitize;
    py::object build = kit::function("_build_default_backend", "db_config, use_schema_name", build_default_backend, opts);
    annotate(build, {{"use_schema_name", str_t}, {"return", base}});
    m.attr("_build_default_backend") = build;

    kit::ClassBuilder cls(m, "Haldimer", kClassDoc);
    for (const Method& meth : kMethods) cls.method(meth.name, meth.params, meth.impl, false, meth.doc);
    py::dict& ns = cls.ns();
    annotate(ns["__init__"], {{"use_schema_name", str_t}, {"storage_backend", optional[base]}});
    annotate(ns["generateSessionId"], {{"return", str_t}});
    annotate(ns["validateNewSessionId"], {{"new_sessionid", str_t}, {"return", bool_t}});
    annotate(ns["start"], {{"sessionid", str_t}, {"expiry", str_t}, {"peer", str_t}});
    annotate(ns["updateUsername"], {{"username", str_t}});
    annotate(ns["isLoggedIn"], {{"return", bool_t}});
    annotate(ns["getSessionId"], {{"return", opt_str}});
    annotate(ns["getDbSessionId"], {{"return", opt_str}});
    annotate(ns["set"], {{"key", str_t}});
    annotate(ns["get"], {{"key", str_t}});
    for (const char* getter : {"getCurrentUser", "getCurrentUsersSmallImage", "getCurrentUsersLargeImage",
                               "getCurrentUsersFirst"})
        annotate(ns[getter], {{"return", opt_str}});
    annotate(ns["getCurrentUsersFunctions"], {{"return", list_t}});
    annotate(ns["getUserProfile"], {{"return", dict_t}});
    annotate(ns["updateUserProfile"], {{"return", dict_t}});
    annotate(ns["isPermittedToPerform"], {{"action", str_t}, {"return", bool_t}});
    m.attr("Haldimer") = cls.build(py::tuple());
}
