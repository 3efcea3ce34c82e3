// validateLogin: the token gate, the user-management path (bcrypt against stored users) and the
// custom path (the _authenticate_user hook).
#include "mardonel.hpp"

namespace mardonel {
namespace {

py::dict login_result(py::handle valid, py::handle correct, py::handle url) {
    return kit::map({{"isValidUser", valid}, {"isPasswordCorrect", correct}, {"afterLoginUrl", url}});
}

void set_var(py::handle s, const char* key, py::handle value) {
    call_method(s, literal("set"), {py::none(), py::str(key), value});
}

// The session records the user and the login; the expiry follows `remember`.
py::object succeed(py::handle self, py::handle username, py::handle remember, py::handle currentUrl,
                   py::handle afterLoginUrl, bool log_complete) {
    py::object s = session(self);
    call_method(s, literal("updateUsername"), {py::none(), username});
    call_method(s, literal("login"), {py::none()});
    if (log_complete) this_module.log("info", "Login complete. Remember: %s", {remember});
    py::object expiry = truth(remember) ? py::object(py::none()) : one_hour_from_now();
    call_method(s, literal("updateExpiry"), {py::none(), expiry});
    if (!afterLoginUrl.is_none()) set_var(s, "afterLoginUrl", afterLoginUrl);
    if (!currentUrl.is_none()) set_var(s, "loginPageUrl", currentUrl);
    return login_result(Py_True, Py_True, afterLoginUrl);
}

// A refused login after the gate: the client comes back to the page it was on.
py::object refuse(py::handle self, bool valid_user, py::handle currentUrl) {
    if (!currentUrl.is_none()) {
        py::object s = session(self);
        set_var(s, "loginPageUrl", currentUrl);
        set_var(s, "afterLoginUrl", currentUrl);
    }
    return login_result(py::bool_(valid_user), Py_False, currentUrl);
}

constexpr kit::Signature kValidateLogin{
    "self, sessionid: str | None, username: str, password: str, remember: bool, currentUrl: str, "
    "afterLoginUrl: str"};
py::object validate_login(kit::Call& c) {
    auto [self, sessionid, username, password, remember, currentUrl, afterLoginUrl] =
        kit::args<kValidateLogin, "self", "sessionid", "username", "password", "remember", "currentUrl",
                  "afterLoginUrl">(c);
    py::bool_ remembered(truth(remember));

    this_module.log("debug", "validateLogin: sessionid=%s, Haldimer.sessionid=%s",
                    {sessionid, call_method(session(self), literal("getSessionId"))});
    if (sessionid.is_none()) return login_result(Py_False, Py_False, currentUrl);
    // A password without a UTF-8 form is refused before either path: the gate's token stays
    // unused, and the application's hook never sees a text that it could not encode.
    kit::password_bytes(password);

    const char* path =
        truth(call_method(self, literal("_has_user_management"))) ? "_validate_login_mysql" : "_validate_login_custom";
    py::object result =
        call_method(self, literal(path), {sessionid, username, password, remembered, currentUrl, afterLoginUrl});
    return kit::expect(std::move(result), &PyDict_Type);
}

// _consume_or_previously_validated: the token gate. A session row alone proves nothing (any
// client can start one for any text); the token must be consumed now as an unused issued token,
// or its session must already carry the token-validated mark.
constexpr kit::Signature kConsume{"self, sessionid: str"};
py::object consume_or_previously_validated(kit::Call& c) {
    auto [self, sessionid] = kit::args<kConsume, "self", "sessionid">(c);
    py::object backend = call_method(self, literal("_get_backend"));
    py::object key = get_attr(self, "_TOKEN_VALIDATED_KEY");
    if (!call_method(backend, literal("get_session"), {sessionid}).is_none()) {
        call_method(self, literal("startSessionIfNotStarted"), {sessionid});
        if (truth(call_method(session(self), literal("get"), {key}))) return py::bool_(true);
    }
    if (!truth(call_method(session(self), literal("validateNewSessionId"), {sessionid}))) return py::bool_(false);
    call_method(self, literal("startSessionIfNotStarted"), {sessionid});
    call_method(session(self), literal("set"), {py::none(), key, Py_True});
    return py::bool_(true);
}

// The two login paths take the arguments of validateLogin, checked there.
constexpr kit::Signature kLoginPath{"self, sessionid, username, password, remember, currentUrl, afterLoginUrl"};

py::object validate_login_mysql(kit::Call& c) {
    auto [self, sessionid, username, password, remember, currentUrl, afterLoginUrl] =
        kit::args<kLoginPath, "self", "sessionid", "username", "password", "remember", "currentUrl",
                  "afterLoginUrl">(c);
    py::object backend = call_method(self, literal("_get_backend"));
    if (!truth(call_method(self, literal("_consume_or_previously_validated"), {sessionid})))
        return login_result(Py_False, Py_False, currentUrl);

    py::object user_rec = call_method(backend, literal("get_user_by_username_or_email"), {username});
    bool user_not_found = user_rec.is_none();
    py::object real_password = truth(user_rec) ? get_item(user_rec, py::str("password")) : py::object(py::none());
    this_module.log("info", "user %s not found: %s", {username, py::bool_(user_not_found)});
    call_method(self, literal("startSessionIfNotStarted"), {sessionid});

    bool ok = false;
    if (!user_not_found && truth(real_password)) {
        py::object given = kit::password_bytes(password);
        py::object stored = kit::stored_hash_bytes(real_password);
        ok = truth(call_method(this_module.global("bcrypt"), literal("checkpw"), {given, stored}));
    }
    if (ok) return succeed(self, username, remember, currentUrl, afterLoginUrl, true);
    return refuse(self, !user_not_found, currentUrl);
}

// _validate_login_custom: no gate; the hook decides.
py::object validate_login_custom(kit::Call& c) {
    auto [self, sessionid, username, password, remember, currentUrl, afterLoginUrl] =
        kit::args<kLoginPath, "self", "sessionid", "username", "password", "remember", "currentUrl",
                  "afterLoginUrl">(c);
    call_method(self, literal("startSessionIfNotStarted"), {sessionid});
    if (!truth(call_method(self, literal("_authenticate_user"), {username, password})))
        return refuse(self, false, currentUrl);
    return succeed(self, username, remember, currentUrl, afterLoginUrl, false);
}

const kit::Member kMembers[] = {
    {"validateLogin", kValidateLogin, validate_login, kit::rpc,
     "Log a session in with a user name (or e-mail address) and password.\n\n"
     "The token must be a fresh one from getNewSessionId (or one already validated).\n\n"
     ":param sessionid: the session token\n"
     ":param username: the user name or e-mail address\n"
     ":param password: the password\n"
     ":param remember: keep the session logged in without expiry (else one hour)\n"
     ":param currentUrl: the page the login was made on\n"
     ":param afterLoginUrl: the page to show after the login\n"
     ":return: {\"isValidUser\": bool, \"isPasswordCorrect\": bool, \"afterLoginUrl\": the page\n"
     "    to show (afterLoginUrl on success, currentUrl otherwise)}"},
    {"_consume_or_previously_validated", kConsume, consume_or_previously_validated},
    {"_validate_login_mysql", kLoginPath, validate_login_mysql},
    {"_validate_login_custom", kLoginPath, validate_login_custom},
};

void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
KIT_PIECE(members(), "login", define);

}  // namespace
}  // namespace mardonel
