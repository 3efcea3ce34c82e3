// The constructor, the session RPCs and the hooks.
#include "mardonel.hpp"

namespace mardonel {
namespace {

// Signature shared by the methods that take no argument but self; kSessionId below serves those
// that take only a session token.
constexpr kit::Signature kSelf{"self"};
constexpr kit::Signature kSessionId{"self, sessionid: str"};

constexpr kit::Signature kInit{"self, db_config=None, use_schema_name: str = 'quintora', storage_backend=None"};
// Picks how the Haldimer object is built: a given storage_backend wins and is passed alone, so
// db_config and use_schema_name are then ignored; else db_config is passed with the schema; else
// only the schema, which defaults to 'quintora'.
py::object init(kit::Call& c) {
    auto [self, db_config, schema, backend] =
        kit::args<kInit, "self", "db_config", "use_schema_name", "storage_backend">(c);
    // Looked up among the module's globals when the call runs, not bound once at load.
    py::object cls = this_module.global("Haldimer");
    py::object made;
    if (!backend.is_none()) {
        made = cls(py::arg("storage_backend") = backend);
    } else if (!db_config.is_none()) {
        made = cls(db_config, py::arg("use_schema_name") = schema);
    } else {
        made = cls(py::arg("use_schema_name") = schema);
    }
    // The mail settings start as None; forgotPassword in Pellacourt refuses with an "Email not
    // configured" error while user or server is still None. The port defaults to 587.
    set_attr(self, "Haldimer", made);
    set_attr(self, "user", py::none());
    set_attr(self, "password", py::none());
    set_attr(self, "server", py::none());
    set_attr(self, "port", py::int_(587));
    return py::none();
}

// startSessionIfNotStarted: (re)start with an expiry one hour ahead and the connection's peer
// text.
py::object start_session(kit::Call& c) {
    auto [self, sessionid] = kit::args<kSessionId, "self", "sessionid">(c);
    // The expiry goes to the session as text in the form "YYYY-mm-dd HH:MM:SS", not as a datetime.
    py::object expiry = call_method(one_hour_from_now(), literal("strftime"), {py::str("%Y-%m-%d %H:%M:%S")});
    py::object peer = get_attr(self, "peer");
    // The arguments go in the order token, expiry, peer text; calling it again for a started token
    // starts it anew with a fresh hour.
    call_method(session(self), literal("start"), {sessionid, expiry, peer});
    return py::none();
}

py::object get_new_session_id(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    // The answer is passed through kit::expect against the str type before it is returned.
    return kit::expect(call_method(session(self), literal("generateSessionId")), &PyUnicode_Type);
}

py::object get_session_id(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    return kit::expect(call_method(session(self), literal("getSessionId")), &PyUnicode_Type);
}

// isLoggedIn: the login status map.
py::object is_logged_in(kit::Call& c) {
    auto [self, sessionid] = kit::args<kSessionId, "self", "sessionid">(c);
    // Called through self so a subclass's override is used; it ensures the session exists and its
    // expiry is renewed before it is queried.
    call_method(self, literal("startSessionIfNotStarted"), {sessionid});
    py::object s = session(self);
    py::object logged_in = call_method(s, literal("isLoggedIn"));
    // Only one URL is read. Logged in, the value of "afterLoginUrl" is read; logged out, the value
    // of "loginPageUrl" is read, yet it is still returned under the key "afterLoginUrl".
    py::str key(truth(logged_in) ? "afterLoginUrl" : "loginPageUrl");
    py::object url = call_method(s, literal("get"), {key});
    py::object user = call_method(s, literal("getUserProfile"));
    py::dict status;
    status["isLoggedIn"] = logged_in;
    // Asked through self, so an application's override of the isCompanyCreated hook changes this
    // field.
    status["isCompanyCreated"] = call_method(self, literal("isCompanyCreated"));
    status["user"] = user;
    status["afterLoginUrl"] = url;
    return status;
}

py::object log_out(kit::Call& c) {
    call_method(session(kit::arg<kSelf, "self">(c)), literal("loggedOff"));
    return py::none();
}

// Default hook for applications to override: it always answers False.
py::object is_company_created(kit::Call&) { return py::bool_(false); }

constexpr kit::Signature kAuthenticate{"self, username: str, password: str"};
py::object authenticate_user(kit::Call& c) {
    // Parsing the arguments only enforces the declared str types; no credential is accepted here,
    // so the result is always False.
    kit::args<kAuthenticate, "username", "password">(c);  // the declared types are checked
    return py::bool_(false);
}

// _has_user_management: False without a backend, else the backend's answer as it comes.
py::object has_user_management(kit::Call& c) {
    py::object backend = get_attr(session(kit::arg<kSelf, "self">(c)), "_backend");
    if (backend.is_none()) return py::bool_(false);
    // Whatever the backend returns is passed on unconverted.
    return call_method(backend, literal("supports_user_management"));
}

py::object get_backend(kit::Call& c) { return get_attr(session(kit::arg<kSelf, "self">(c)), "_backend"); }

// Member table. The flag kit::rpc or kit::plain sets how a member is exposed; the three underscore
// helpers give neither a flag nor a doc text.
const kit::Member kMembers[] = {
    {"__init__", kInit, init, kit::plain,
     "Give the connection its session object (the attribute Haldimer).\n\n"
     ":param db_config: MySQL settings (host, port, user, password, ...) to keep sessions and\n"
     "    users in MySQL\n"
     ":param use_schema_name: the MySQL schema (default \"quintora\")\n"
     ":param storage_backend: a storage backend object to use instead\n"
     "Without either, sessions are kept in memory."},
    {"startSessionIfNotStarted", kSessionId, start_session, kit::rpc,
     "Start the session of a token, or resume it, for one hour from now.\n\n"
     ":param sessionid: the session token (from getNewSessionId)\n"
     ":return: None"},
    {"getSessionId", kSelf, get_session_id, kit::rpc,
     "The token of this connection's session.\n\n"
     ":return: the token (text)"},
    {"getNewSessionId", kSelf, get_new_session_id, kit::rpc,
     "Issue a new one-time session token; validateLogin accepts it once.\n\n"
     ":return: the token (text)"},
    {"isLoggedIn", kSessionId, is_logged_in, kit::rpc,
     "The login status of a session (started first if need be).\n\n"
     ":param sessionid: the session token\n"
     ":return: {\"isLoggedIn\": bool, \"isCompanyCreated\": bool, \"user\": the user's profile map\n"
     "    or None, \"afterLoginUrl\": the page to show (after login when logged in, else the\n"
     "    login page)}"},
    {"logOut", kSelf, log_out, kit::rpc,
     "Log this connection's session out.\n\n"
     ":return: None"},
    {"isCompanyCreated", kSelf, is_company_created, kit::plain,
     "Hook for applications: whether the user's company exists (here always False)."},
    {"_authenticate_user", kAuthenticate, authenticate_user},
    {"_has_user_management", kSelf, has_user_management},
    {"_get_backend", kSelf, get_backend},
};

void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
// Adds this table to the class under the piece name "session".
KIT_PIECE(members(), "session", define);

}  // namespace
}  // namespace mardonel
