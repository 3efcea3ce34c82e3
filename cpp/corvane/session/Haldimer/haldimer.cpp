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
#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace py = pybind11;
using namespace kit::pyops;

namespace {

// Returned by _sanitize_schema_name when no character of the given name survives, and written into
// the signature text as the default of use_schema_name.
constexpr const char* kDefaultSchema = "quintora";
// Stored as the Connector attribute only when the object builds its own MySQL backend from a
// non-None db_config. createSessionDbConnection hands it to pondrel's Connection.create.
constexpr const char* kConnector = "mysqlconnector";
// Message of the RuntimeError that createSessionDbConnection raises when pondrel cannot be
// imported or an attribute it needs, such as Connector, is absent.
constexpr const char* kNoRawConnection =
    "createSessionDbConnection() is only available when using MySQLSessionStorage.";

// The module: its globals are read from the module in use, when each call runs.
constinit kit::ModuleState this_module{"corvane.session.Haldimer"};

// ---- logging ----

// logger.debug(fmt, *args) through the module's logger, only when debug is enabled.
void debug(const char* fmt, std::initializer_list<py::handle> args = {}) {
    // 10 is the numeric level of logging.DEBUG. When debug is disabled, the log call is skipped
    // entirely, but the arguments have already been built by the caller.
    if (kit::is_enabled(this_module.logger(), 10)) this_module.log("debug", fmt, args);
}

// ---- small helpers ----

py::object backend(py::handle self) { return get_attr(self, "_backend"); }
// SessionId is None from the end of __init__ until start() stores a token. Every session-row write
// below checks it before reaching the backend.
py::object session_id(py::handle self) { return get_attr(self, "SessionId"); }

// backend.<op>(*args), the method looked up when the call runs
py::object backend_call(py::handle self, const char* op, std::initializer_list<py::handle> args = {}) {
    // The backend is fetched from self._backend at each call, so assigning a new _backend takes
    // effect on the next method call.
    return call_method(backend(self), literal(op), args);
}

// Goes through the instance, so a subclass override of stop, getCurrentUser, getUserProfile,
// isLoggedIn or getCurrentUsersFunctions is the one that runs.
py::object self_call(py::handle self, const char* method) { return call_method(self, literal(method)); }

bool is_datetime(py::handle value) {
    // The datetime module global is read at call time, so a replaced module global changes what
    // counts as a datetime here.
    return is_instance(value, get_attr(this_module.global("datetime"), "datetime"));
}

// ---- module functions ----

// The schema-name rule: keep a-z, A-Z, 0-9, underscore and hyphen; nothing left is "quintora".
constexpr kit::Signature kSanitize{"schema_name: str"};
// Example: "my schema!" loses the space and "!" and becomes "myschema". "!!!" is emptied
// completely and so becomes "quintora".
py::object sanitize_schema_name(kit::Call& c) {
    py::object name = kit::arg<kSanitize, "schema_name">(c);
    // re.sub with an empty replacement deletes every character outside the allowed class rather
    // than substituting it.
    py::object cleaned =
        call_method(this_module.global("re"), literal("sub"), {py::str("[^a-zA-Z0-9_-]"), py::str(""), name});
    // Only an empty result triggers the default; a name made only of hyphens or underscores is
    // kept as it is.
    if (length(cleaned) == 0) return py::str(kDefaultSchema);
    return cleaned;
}

constexpr kit::Signature kBuildDefault{"db_config, use_schema_name: str"};
// The schema name is used only for MySQL. With db_config None, the in-memory backend is built with
// no arguments and the name is ignored.
py::object build_default_backend(kit::Call& c) {
    auto [db_config, schema] = kit::args<kBuildDefault, "db_config", "use_schema_name">(c);
    if (!db_config.is_none()) {
        // The storage module is imported inside the branch that needs it, so in-memory use never
        // imports the MySQL storage module.
        py::object cls = kit::import_from("corvane.session.storage.mysql", "MySQLSessionStorage");
        return cls(db_config, py::arg("use_schema_name") = schema);
    }
    py::object cls = kit::import_from("corvane.session.storage.memory", "InMemorySessionStorage");
    return cls();
}

// ---- construction ----

constexpr kit::Signature kInit{"self, db_config=None, use_schema_name: str = 'quintora', storage_backend=None"};
py::object construct(kit::Call& c) {
    auto [self, db_config, schema, storage_backend] =
        kit::args<kInit, "self", "db_config", "use_schema_name", "storage_backend">(c);
    debug("Haldimer __init__ called");
    // A supplied backend is used untouched: the schema name is stored unsanitised, db_config is
    // forced to None and Connector is never set. _get_connection therefore returns None, and
    // createSessionDbConnection ends in RuntimeError.
    if (!storage_backend.is_none()) {
        set_attr(self, "_backend", storage_backend);
        set_attr(self, "use_schema_name", schema);
        set_attr(self, "db_config", py::none());
    } else {
        // Both helpers are called through module globals, so replacing _sanitize_schema_name or
        // _build_default_backend on the module changes construction.
        py::object cleaned = this_module.global("_sanitize_schema_name")(schema);
        set_attr(self, "use_schema_name", cleaned);
        set_attr(self, "db_config", db_config);
        set_attr(self, "_backend", this_module.global("_build_default_backend")(db_config, cleaned));
        if (!db_config.is_none()) set_attr(self, "Connector", py::str(kConnector));
    }
    // These two assignments come last. If anything above raises, SessionId never exists on the
    // object, which is the state finalise tests with find_attr.
    set_attr(self, "SessionId", py::none());
    set_attr(self, "DbSessionId", py::none());
    return py::none();
}

// ---- tokens ----

constexpr kit::Signature kSelf{"self"};

py::object generate_session_id(kit::Call& c) {
    // The backend's token is passed back only after kit::expect checks it against the str type.
    return kit::expect(backend_call(kit::arg<kSelf, "self">(c), "generate_session_id"), &PyUnicode_Type);
}

constexpr kit::Signature kValidateNew{"self, new_sessionid: str"};
py::object validate_new_session_id(kit::Call& c) {
    auto [self, token] = kit::args<kValidateNew, "self", "new_sessionid">(c);
    // Any length other than 64 answers False without consuming anything at the backend.
    if (PyUnicode_GET_LENGTH(token.ptr()) != 64) return py::bool_(false);
    // Whatever consume_session_id returns is passed back unchanged; no bool conversion is applied.
    return backend_call(self, "consume_session_id", {token});
}

// ---- session start ----

py::object parse_expiry(py::handle expiry) {
    // A text not matching the format raises ValueError and a non-text value raises TypeError. Both
    // mean no expiry (None); any other error propagates.
    try {
        return call_method(get_attr(this_module.global("datetime"), "datetime"), literal("strptime"),
                           {expiry, py::str("%Y-%m-%d %H:%M:%S")});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) return py::none();
        throw;
    }
}

constexpr kit::Signature kStart{"self, sessionid: str, expiry: str, peer: str"};
py::object start(kit::Call& c) {
    auto [self, sessionid, expiry, peer] = kit::args<kStart, "self", "sessionid", "expiry", "peer">(c);
    // SessionId is stored before parsing and the backend call. If start_session raises, the new
    // token stays set while DbSessionId keeps its previous value.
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

    // Argument order is token, parsed expiry (possibly None), host, host type, port; host comes
    // before its type.
    py::object db_id = backend_call(self, "start_session", {sessionid, expiry_time, host, host_type, port});
    // The backend's return value is stored as given, whatever its type.
    set_attr(self, "DbSessionId", db_id);
    debug("Session started/resumed. DbSessionId: %s", {get_attr(self, "DbSessionId")});
    return py::none();
}

// ---- session-row writes: nothing without a session ----

constexpr kit::Signature kUpdateExpiry{"self, conn, expiry"};
py::object update_expiry(kit::Call& c) {
    // The conn parameter is accepted by the signature but never extracted or used.
    auto [self, given] = kit::args<kUpdateExpiry, "self", "expiry">(c);
    if (session_id(self).is_none()) return py::none();
    // Only a datetime is passed on; any other value, text included, is sent as None and so clears
    // the expiry.
    py::object expiry = is_datetime(given) ? given : py::none();
    backend_call(self, "update_expiry", {session_id(self), expiry});
    return py::none();
}

constexpr kit::Signature kUpdateUsername{"self, conn, username: str"};
py::object update_username(kit::Call& c) {
    auto [self, username] = kit::args<kUpdateUsername, "self", "username">(c);
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "update_username", {session_id(self), username});
    return py::none();
}

constexpr kit::Signature kUpdateIp{"self, conn, peer_host_type, peer_host, peer_port"};
py::object update_ip_address(kit::Call& c) {
    auto [self, host_type, host, port] = kit::args<kUpdateIp, "self", "peer_host_type", "peer_host", "peer_port">(c);
    // Each peer field is passed as given, with no splitting or parsing as start() does.
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "update_ip_address", {session_id(self), host_type, host, port});
    return py::none();
}

constexpr kit::Signature kConn{"self, conn"};

// Like every session-row write here, this does nothing and returns None while no token has been
// started.
py::object open_connection(kit::Call& c) {
    py::object self = kit::arg<kConn, "self">(c);
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "mark_opened", {session_id(self)});
    return py::none();
}

py::object login(kit::Call& c) {
    py::object self = kit::arg<kConn, "self">(c);
    if (session_id(self).is_none()) return py::none();
    // The token goes to the debug log; credentials never do.
    debug("login: %s", {session_id(self)});
    backend_call(self, "mark_logged_in", {session_id(self)});
    return py::none();
}

py::object logged_off(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    if (session_id(self).is_none()) return py::none();
    debug("logging off: %s", {session_id(self)});
    backend_call(self, "mark_logged_out", {session_id(self)});
    return py::none();
}

py::object stop(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    // Logged before the guard, so a stop without a session still leaves a debug record.
    debug("Haldimer: stop");
    if (session_id(self).is_none()) return py::none();
    backend_call(self, "mark_closed", {session_id(self)});
    return py::none();
}

// The interpreter is shutting down: modules are being torn down, and an import (which a backend
// or the logging machinery may need) fails with "sys.meta_path is None".
bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    // Py_IsFinalizing is public API from Python 3.13; earlier versions offer only the
    // underscore-prefixed function.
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
    py::object self = kit::arg<kSelf, "self">(c);
    // Checked before the debug call because logging may itself need an import that fails during
    // shutdown.
    if (interpreter_finalizing()) return py::none();
    debug("Haldimer: del");
    if (!find_attr(self, "SessionId")) return py::none();
    // Called through the instance, so a subclass's stop runs, and its SessionId guard still
    // applies when no session was started.
    self_call(self, "stop");
    return py::none();
}

// ---- login test ----

py::object is_logged_in(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    // Without a token, or without a backend record, the answer is False.
    if (session_id(self).is_none()) return py::bool_(false);
    py::object rec = backend_call(self, "get_session", {session_id(self)});
    if (rec.is_none()) return py::bool_(false);
    // get yields None for a missing key, and None never equals 1, so a record without the flag
    // counts as logged out.
    bool logged_in = compare(get(rec, py::str("is_loggedIn")), py::int_(1), Py_EQ);
    py::object expiry = get(rec, py::str("expiry_time"));
    // An expiry that is not a datetime, None included, leaves the flag alone, meaning no expiry
    // limit.
    if (is_datetime(expiry)) {
        py::object now = call_method(get_attr(this_module.global("datetime"), "datetime"), literal("now"));
        // Comparison with datetime.now() uses local time. An expiry equal to now counts as logged
        // out, since only strictly later passes.
        logged_in = logged_in && compare(expiry, now, Py_GT);
    }
    return py::bool_(logged_in);
}

// ---- accessors ----

py::object get_session_id(kit::Call& c) {
    // The stored attribute is returned after the str type check by kit::expect.
    return kit::expect(get_attr(kit::arg<kSelf, "self">(c), "SessionId"), &PyUnicode_Type);
}
py::object get_db_session_id(kit::Call& c) {
    return kit::expect(get_attr(kit::arg<kSelf, "self">(c), "DbSessionId"), &PyUnicode_Type);
}

// ---- raw database connection ----

py::object create_session_db_connection(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    py::object failure;
    // Only the import and the attribute lookups are translated. A different error raised inside
    // create propagates unchanged, though an AttributeError from create is also turned into
    // RuntimeError.
    try {
        py::object connection = kit::import_from("pondrel.Connection", "Connection");
        return call_method(connection, literal("create"), {get_attr(self, "Connector"), get_attr(self, "db_config")});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        failure = kit::exc_value(e);
    }
    py::object err = py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(kNoRawConnection);
    // The RuntimeError is chained to the import or attribute error, so the original cause stays in
    // the traceback.
    kit::raise_from(err, failure);
}

py::object get_connection(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    // db_config is None both when no config was given and when a backend was supplied.
    if (get_attr(self, "db_config").is_none()) return py::none();
    return self_call(self, "createSessionDbConnection");
}

// ---- session variables ----

constexpr kit::Signature kSetVariable{"self, conn, key: str, value"};
py::object set_variable(kit::Call& c) {
    auto [self, key, value] = kit::args<kSetVariable, "self", "key", "value">(c);
    // Session variables are keyed by the backend's id (DbSessionId), not by the client token that
    // guards the row writes above.
    if (get_attr(self, "DbSessionId").is_none()) return py::none();
    backend_call(self, "set_variable", {get_attr(self, "DbSessionId"), key, value});
    return py::none();
}

constexpr kit::Signature kGetVariable{"self, key: str"};
py::object get_variable(kit::Call& c) {
    auto [self, key] = kit::args<kGetVariable, "self", "key">(c);
    if (get_attr(self, "DbSessionId").is_none()) return py::none();
    // A missing key yields whatever the backend's get_variable returns; this code adds no default.
    return backend_call(self, "get_variable", {get_attr(self, "DbSessionId"), key});
}

// ---- current user and profile ----

py::object get_current_user(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    if (session_id(self).is_none()) return py::none();
    py::object rec = backend_call(self, "get_session", {session_id(self)});
    // An empty record is treated like a missing one.
    if (rec.is_none() || !truth(rec)) return py::none();
    return kit::expect(get(rec, py::str("user_name")), &PyUnicode_Type);
}

py::object profile_value(py::handle self, const char* key) {
    // Goes through getUserProfile. Its fallback dict holds only username and functions, so the
    // image and first-name keys are absent there.
    py::object profile = self_call(self, "getUserProfile");
    if (!truth(profile)) return py::none();
    return kit::expect(get(profile, py::str(key)), &PyUnicode_Type);
}

py::object small_image(kit::Call& c) { return profile_value(kit::arg<kSelf, "self">(c), "sm_img"); }
py::object large_image(kit::Call& c) { return profile_value(kit::arg<kSelf, "self">(c), "lg_img"); }
py::object first_name(kit::Call& c) { return profile_value(kit::arg<kSelf, "self">(c), "first"); }

// A new empty list is returned on each call, so without a subclass override isPermittedToPerform
// always answers False.
py::object current_users_functions(kit::Call&) { return py::list(); }

py::object get_user_profile(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    py::object username = self_call(self, "getCurrentUser");
    debug("getUserProfile: username=%s", {username});
    py::object functions = self_call(self, "getCurrentUsersFunctions");
    py::object profile = py::none();
    // The backend is asked only for a non-empty text user name; None or "" leads straight to the
    // fallback dict.
    if (PyUnicode_Check(username.ptr()) && PyUnicode_GET_LENGTH(username.ptr()) > 0)
        profile = backend_call(self, "get_user_profile", {username});
    if (profile.is_none()) {
        py::dict minimal;
        minimal["username"] = username;
        minimal["functions"] = functions;
        return minimal;
    }
    // The functions list is written into the backend's own profile object, not into a copy.
    set_item(profile, py::str("functions"), functions);
    // An exact dict passes unchecked; anything else is checked by kit::expect against the dict
    // type.
    if (!PyDict_CheckExact(profile.ptr())) kit::expect(profile, &PyDict_Type);
    return profile;
}

constexpr kit::Signature kUpdateProfile{
    "self, first, middle, last, email, street, city, country, zip_code, line2, sm_img, lg_img"};
py::object update_user_profile(kit::Call& c) {
    auto [self, first, middle, last, email, street, city, country, zip_code, line2, sm_img, lg_img] =
        kit::args<kUpdateProfile, "self", "first", "middle", "last", "email", "street", "city", "country", "zip_code",
                  "line2", "sm_img", "lg_img">(c);
    // The login test runs through isLoggedIn on self, so an override decides whether writing is
    // allowed.
    if (!truth(self_call(self, "isLoggedIn"))) kit::raise(PyExc_ValueError, "User not logged in");
    py::object username = self_call(self, "getCurrentUser");
    // All eleven fields are passed, None values included. The backend receives them as keyword
    // arguments named exactly as these keys.
    py::dict fields = kit::map({{"first", first},
                                {"middle", middle},
                                {"last", last},
                                {"email", email},
                                {"street", street},
                                {"city", city},
                                {"country", country},
                                {"zip_code", zip_code},
                                {"line2", line2},
                                {"sm_img", sm_img},
                                {"lg_img", lg_img}});
    // Equivalent to backend.update_user_profile(username, first=..., lg_img=...), with the method
    // looked up now.
    py::object result = call_star(get_attr(backend(self), "update_user_profile"), py::make_tuple(username), fields);
    return kit::expect(result, &PyDict_Type);
}

// ---- permission test ----

constexpr kit::Signature kIsPermitted{"self, action: str"};
py::object is_permitted(kit::Call& c) {
    auto [self, action] = kit::args<kIsPermitted, "self", "action">(c);
    if (!truth(self_call(self, "isLoggedIn"))) return py::bool_(false);
    try {
        py::object functions = self_call(self, "getCurrentUsersFunctions");
        // Permission depends only on whether the list is non-empty; the action argument is never
        // consulted.
        return py::bool_(length(functions) > 0);
    } catch (...) {
        kit::caught_exception();  // the Exception family answers false; anything else goes on
        return py::bool_(false);
    }
}

// ---- module assembly ----

const kit::Member kFunctions[] = {
    {"_sanitize_schema_name", kSanitize, sanitize_schema_name},
    {"_build_default_backend", kBuildDefault, build_default_backend},
};

// The Python-facing names are camelCase, apart from set, get and the dunder methods. The kConn
// entries take a conn argument that is never read.
const kit::Member kMembers[] = {
    {"__init__", kInit, construct, kit::plain,
     "Choose the backend: storage_backend as given; else MySQLSessionStorage from db_config (with the\n"
     "schema name use_schema_name, sanitised); else a new InMemorySessionStorage."},
    {"generateSessionId", kSelf, generate_session_id, kit::plain, "A new one-time session token from the backend."},
    {"validateNewSessionId", kValidateNew, validate_new_session_id, kit::plain,
     "Consume an issued, unused 64-character token; False for any other length without asking the backend."},
    {"start", kStart, start, kit::plain,
     "Create or resume the session of the token. expiry: '%Y-%m-%d %H:%M:%S' text (anything else: no\n"
     "expiry); peer: 'type:host:port'."},
    {"updateExpiry", kUpdateExpiry, update_expiry, kit::plain,
     "Set the session's expiry: a datetime, anything else clears it."},
    {"updateUsername", kUpdateUsername, update_username, kit::plain, "Record the session's user name."},
    {"updateIPaddress", kUpdateIp, update_ip_address, kit::plain, "Replace the session's peer fields."},
    {"openConnection", kConn, open_connection, kit::plain, "Mark the session open."},
    {"login", kConn, login, kit::plain, "Mark the session logged in."},
    {"loggedOff", kSelf, logged_off, kit::plain, "Mark the session logged out."},
    {"stop", kSelf, stop, kit::plain, "Mark the session closed."},
    {"isLoggedIn", kSelf, is_logged_in, kit::plain,
     "True when the session's login flag is 1 and its expiry, when it is a datetime, lies ahead."},
    {"getSessionId", kSelf, get_session_id, kit::plain, "The current session token, or None."},
    {"getDbSessionId", kSelf, get_db_session_id, kit::plain, "The backend's id of the current session, or None."},
    {"createSessionDbConnection", kSelf, create_session_db_connection, kit::plain,
     "A new raw pondrel connection from db_config (only with MySQL storage built by this object)."},
    {"_get_connection", kSelf, get_connection, kit::plain,
     "None without db_config, else createSessionDbConnection()."},
    {"__del__", kSelf, finalise},
    {"set", kSetVariable, set_variable, kit::plain, "Store a session variable (dropped without a session)."},
    {"get", kGetVariable, get_variable, kit::plain,
     "Read a session variable (None without a session or for a missing key)."},
    {"getCurrentUser", kSelf, get_current_user, kit::plain, "The user name recorded on the session, or None."},
    {"getCurrentUsersSmallImage", kSelf, small_image, kit::plain, "The current user's sm_img, or None."},
    {"getCurrentUsersLargeImage", kSelf, large_image, kit::plain, "The current user's lg_img, or None."},
    {"getCurrentUsersFirst", kSelf, first_name, kit::plain, "The current user's first name, or None."},
    {"getCurrentUsersFunctions", kSelf, current_users_functions, kit::plain,
     "The current user's function list: empty here; subclasses override it to grant permissions."},
    {"getUserProfile", kSelf, get_user_profile, kit::plain,
     "The current user's profile record with 'functions' added, or {'username', 'functions'}."},
    {"updateUserProfile", kUpdateProfile, update_user_profile, kit::plain,
     "Write the current user's profile fields; ValueError unless logged in."},
    {"isPermittedToPerform", kIsPermitted, is_permitted, kit::plain,
     "True when logged in and the function list is not empty."},
};

// The annotations beyond the declared text parameters (results, other types), after those the
// signature text gives.
void annotate(py::handle fn, std::initializer_list<std::pair<const char*, py::handle>> items) {
    // The function's existing annotations dict is updated in place, adding to or overriding what
    // the signature text produced.
    py::object annotations = get_attr(fn, "__annotations__");
    for (auto& [k, v] : items) set_item(annotations, py::str(k), v);
}

const char* const kClassDoc =
    "Session object of one connection: the client's session token and the backend's session id,\n"
    "over one storage backend (_backend) that answers every question about the session.";

}  // namespace

PYBIND11_MODULE(Haldimer, m) {
    this_module.set(m);
    m.doc() = "Per-connection session state.";
    // These modules become module globals, which the methods read at call time; tests can patch
    // them on the module.
    m.attr("datetime") = kit::import("datetime");
    m.attr("logging") = kit::import("logging");
    m.attr("re") = kit::import("re");
    py::object optional = kit::import("typing").attr("Optional");
    m.attr("Optional") = optional;
    // The base storage class is imported eagerly, unlike the MySQL and in-memory modules, because
    // it is needed for the annotations below.
    py::object base = kit::import("corvane.session.storage.base").attr("SessionStorageBackend");
    m.attr("SessionStorageBackend") = base;
    m.attr("logger") = kit::get_logger(this_module.name());

    // Borrowed references to built-in type objects, used only as annotation values.
    py::object str_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object bool_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    py::object dict_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
    py::object list_t = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type));
    // typing.Optional[str], shared by all the getters that may return None.
    py::object opt_str = optional[str_t];

    // The two helpers become module attributes, which is where construct finds them through
    // this_module.global.
    kit::define_functions(m, kFunctions, this_module);
    annotate(m.attr("_sanitize_schema_name"), {{"return", str_t}});
    annotate(m.attr("_build_default_backend"), {{"return", base}});

    kit::ClassBuilder cls(m, "Haldimer", kClassDoc);
    kit::define_members(cls, kMembers, this_module);
    py::dict& ns = cls.ns();
    // Only storage_backend gets a non-text annotation here; the other parameters' annotations come
    // from kInit.
    annotate(ns["__init__"], {{"storage_backend", optional[base]}});
    annotate(ns["generateSessionId"], {{"return", str_t}});
    annotate(ns["validateNewSessionId"], {{"return", bool_t}});
    annotate(ns["isLoggedIn"], {{"return", bool_t}});
    annotate(ns["getSessionId"], {{"return", opt_str}});
    annotate(ns["getDbSessionId"], {{"return", opt_str}});
    // The four text getters share one return annotation, Optional[str].
    for (const char* getter : {"getCurrentUser", "getCurrentUsersSmallImage", "getCurrentUsersLargeImage",
                               "getCurrentUsersFirst"})
        annotate(ns[getter], {{"return", opt_str}});
    annotate(ns["getCurrentUsersFunctions"], {{"return", list_t}});
    annotate(ns["getUserProfile"], {{"return", dict_t}});
    annotate(ns["updateUserProfile"], {{"return", dict_t}});
    annotate(ns["isPermittedToPerform"], {{"return", bool_t}});
    // The class is built with an empty base tuple and then published as the module attribute
    // Haldimer.
    m.attr("Haldimer") = cls.build(py::tuple());
}
