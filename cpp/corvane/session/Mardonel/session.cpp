// The constructor, the session RPCs and the hooks.
#include "mardonel.hpp"

namespace mardonel {
namespace {

// __init__(self, db_config=None, use_schema_name="quintora", storage_backend=None)
py::object init(kit::Call& c) {
    py::handle self = c[0], db_config = c[1], schema = c[2], backend = c[3];
    require_str(schema, "use_schema_name");
    py::object cls = global("Haldimer");
    py::object made;
    if (!backend.is_none()) {
        made = cls(py::arg("storage_backend") = backend);
    } else if (!db_config.is_none()) {
        made = cls(db_config, py::arg("use_schema_name") = schema);
    } else {
        made = cls(py::arg("use_schema_name") = schema);
    }
    set_attr(self, "Haldimer", made);
    set_attr(self, "user", py::none());
    set_attr(self, "password", py::none());
    set_attr(self, "server", py::none());
    set_attr(self, "port", py::int_(587));
    return py::none();
}

// startSessionIfNotStarted(self, sessionid): (re)start with an expiry one hour ahead and the
// connection's peer text.
py::object start_session(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1];
    require_str(sessionid, "sessionid");
    py::object expiry = call_method(one_hour_from_now(), literal("strftime"), {py::str("%Y-%m-%d %H:%M:%S")});
    py::object peer = get_attr(self, "peer");
    call_method(session(self), literal("start"), {sessionid, expiry, peer});
    return py::none();
}

py::object get_new_session_id(kit::Call& c) {
    return expect(call_method(session(c[0]), literal("generateSessionId")), &PyUnicode_Type);
}

py::object get_session_id(kit::Call& c) {
    return expect(call_method(session(c[0]), literal("getSessionId")), &PyUnicode_Type);
}

// isLoggedIn(self, sessionid): the login status map.
py::object is_logged_in(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1];
    require_str(sessionid, "sessionid");
    call_method(self, literal("startSessionIfNotStarted"), {sessionid});
    py::object s = session(self);
    py::object logged_in = call_method(s, literal("isLoggedIn"));
    py::str key(truth(logged_in) ? "afterLoginUrl" : "loginPageUrl");
    py::object url = call_method(s, literal("get"), {key});
    py::object user = call_method(s, literal("getUserProfile"));
    py::dict status;
    status["isLoggedIn"] = logged_in;
    status["isCompanyCreated"] = call_method(self, literal("isCompanyCreated"));
    status["user"] = user;
    status["afterLoginUrl"] = url;
    return status;
}

py::object log_out(kit::Call& c) {
    call_method(session(c[0]), literal("loggedOff"));
    return py::none();
}

py::object is_company_created(kit::Call&) { return py::bool_(false); }

py::object authenticate_user(kit::Call& c) {
    require_str(c[1], "username");
    require_str(c[2], "password");
    return py::bool_(false);
}

// _has_user_management(self): False without a backend, else the backend's answer as it comes.
py::object has_user_management(kit::Call& c) {
    py::object backend = get_attr(session(c[0]), "_backend");
    if (backend.is_none()) return py::bool_(false);
    return call_method(backend, literal("supports_user_management"));
}

py::object get_backend(kit::Call& c) { return get_attr(session(c[0]), "_backend"); }

}  // namespace

void session_methods(std::vector<Method>& out) {
    out.push_back({"__init__", "self, db_config=None, use_schema_name: str = 'quintora', storage_backend=None", init,
                   false,
                   "Give the connection its session object (the attribute Haldimer).\n\n"
                   ":param db_config: MySQL settings (host, port, user, password, ...) to keep sessions and\n"
                   "    users in MySQL\n"
                   ":param use_schema_name: the MySQL schema (default \"quintora\")\n"
                   ":param storage_backend: a storage backend object to use instead\n"
                   "Without either, sessions are kept in memory."});
    out.push_back({"startSessionIfNotStarted", "self, sessionid: str", start_session, true,
                   "Start the session of a token, or resume it, for one hour from now.\n\n"
                   ":param sessionid: the session token (from getNewSessionId)\n"
                   ":return: None"});
    out.push_back({"getSessionId", "self", get_session_id, true,
                   "The token of this connection's session.\n\n"
                   ":return: the token (text)"});
    out.push_back({"getNewSessionId", "self", get_new_session_id, true,
                   "Issue a new one-time session token; validateLogin accepts it once.\n\n"
                   ":return: the token (text)"});
    out.push_back({"isLoggedIn", "self, sessionid: str", is_logged_in, true,
                   "The login status of a session (started first if need be).\n\n"
                   ":param sessionid: the session token\n"
                   ":return: {\"isLoggedIn\": bool, \"isCompanyCreated\": bool, \"user\": the user's profile map\n"
                   "    or None, \"afterLoginUrl\": the page to show (after login when logged in, else the\n"
                   "    login page)}"});
    out.push_back({"logOut", "self", log_out, true,
                   "Log this connection's session out.\n\n"
                   ":return: None"});
    out.push_back({"isCompanyCreated", "self", is_company_created, false,
                   "Hook for applications: whether the user's company exists (here always False)."});
    out.push_back({"_authenticate_user", "self, username: str, password: str", authenticate_user, false});
    out.push_back({"_has_user_management", "self", has_user_management, false});
    out.push_back({"_get_backend", "self", get_backend, false});
}

}  // namespace mardonel
