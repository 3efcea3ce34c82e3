// Registration, password reset with the mail settings, and the profile RPCs.
#include "mardonel.hpp"

namespace mardonel {
namespace {

bool has_user_management(py::handle self) { return truth(call_method(self, literal("_has_user_management"))); }
py::object backend_of(py::handle self) { return call_method(self, literal("_get_backend")); }

py::object lookup_user(py::handle backend, py::handle text) {
    return call_method(backend, literal("get_user_by_username_or_email"), {text});
}

// Neither the user name nor the e-mail address may belong to an account yet.
void refuse_taken(py::handle backend, py::handle username, py::handle email) {
    if (truth(lookup_user(backend, username))) kit::raise(PyExc_LookupError, "User already exists");
    if (truth(lookup_user(backend, email))) kit::raise(PyExc_LookupError, "Email already registered");
}

// The non-empty ones of first, middle and last, joined by one blank.
py::object full_name(std::initializer_list<py::handle> parts) {
    py::list given;
    for (py::handle p : parts)
        if (truth(p)) given.append(p);
    return steal(PyUnicode_Join(literal(" "), given.ptr()));
}

// The exception being handled, when it belongs to the Exception family (else rethrown).
#define CAUGHT(var) catch (...) { var = kit::caught_exception(); }

// ---- registration ----

py::object check_if_username_exists(kit::Call& c) {
    py::handle self = c[0], username = c[1];
    require_str(username, "username");
    if (!has_user_management(self))
        return map({{"userAlreadyExists", Py_False},
                    {"username", username},
                    {"error", py::str("User management requires MySQL storage.")}});
    py::object found = lookup_user(backend_of(self), username);
    return map({{"userAlreadyExists", py::bool_(!found.is_none())}, {"username", username}});
}

// registerLoginInternal(self, conn, sessionid, username, password, first, middle, last, email,
// street, city, country): raises on failure.
py::object register_login_internal(kit::Call& c) {
    py::handle self = c[0], username = c[3], password = c[4], first = c[5], middle = c[6], last = c[7],
               email = c[8], street = c[9], city = c[10], country = c[11];
    if (!has_user_management(self))
        kit::raise(PyExc_RuntimeError,
                   "registerLogin requires MySQL storage. Use Pellacourt for in-memory user management.");
    py::object backend = backend_of(self);
    refuse_taken(backend, username, email);
    py::object hashed = hash_password(password);
    py::object user_id = get_attr(backend, "create_user")(
        username, hashed, email, py::arg("first") = first, py::arg("middle") = middle, py::arg("last") = last,
        py::arg("street") = street, py::arg("city") = city, py::arg("country") = country);
    call_method(session(self), literal("updateUsername"), {py::none(), username});
    py::object fullname = full_name({first, middle, last});
    return map({{"isUserRegistered", Py_True},
                {"email", email},
                {"fullname", fullname},
                {"username", username},
                {"user_id", user_id}});
}

py::dict registration_failure(py::handle failure, py::handle email, py::handle username) {
    return map({{"isUserRegistered", Py_False},
                {"email", email},
                {"username", username},
                {"error", str_of(failure)},
                {"status", cat({py::str("Unable to register user "), username})}});
}

// registerLogin(self, sessionid, username, password, first, middle, last, email, street, city,
// country)
py::object register_login(kit::Call& c) {
    static const char* const names[] = {"sessionid", "username", "password", "first", "middle",
                                        "last",      "email",    "street",   "city",  "country"};
    for (int i = 0; i < 10; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], username = c[2], email = c[7];
    py::object failure;
    try {
        py::object result = get_attr(self, "registerLoginInternal")(py::none(), c[1], c[2], c[3], c[4], c[5], c[6],
                                                                    c[7], c[8], c[9], c[10]);
        return expect(std::move(result), &PyDict_Type);
    }
    CAUGHT(failure)
    print_exception(failure, "registerLogin");
    return registration_failure(failure, email, username);
}

// registerLoginShort(self, sessionid, username, password, email)
py::object register_login_short(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1], username = c[2], password = c[3], email = c[4];
    require_str(sessionid, "sessionid");
    require_str(username, "username");
    require_str(password, "password");
    require_str(email, "email");
    if (!has_user_management(self))
        return map({{"isUserRegistered", Py_False},
                    {"email", email},
                    {"username", username},
                    {"error", py::str("registerLoginShort requires MySQL storage.")}});
    py::object backend = backend_of(self);
    py::object failure;
    try {
        refuse_taken(backend, username, email);
        py::object hashed = hash_password(password);
        call_method(backend, literal("create_user"), {username, hashed, email});
        call_method(session(self), literal("updateUsername"), {py::none(), username});
        return map({{"isUserRegistered", Py_True}, {"email", email}, {"username", username}});
    }
    CAUGHT(failure)
    print_exception(failure, "registerLoginShort");
    return registration_failure(failure, email, username);
}

// ---- mail settings and password reset ----

// os.environ.get(name), read when called
py::object environ(const char* name) {
    return get(get_attr(global("os"), "environ"), py::str(name));
}

// attr = arg, else the environment variable when it is set and not empty; otherwise nothing is
// written, so an attribute the object never set stays the class's shared default.
void take_setting(py::handle self, const char* attr, py::handle arg, const char* variable) {
    if (truth(arg)) {
        set_attr(self, attr, arg);
        return;
    }
    py::object env = environ(variable);
    if (truth(env)) set_attr(self, attr, env);
}

// set_email_config(self, user=None, password=None, server=None, port=None,
//                  reset_password_email=None, domain_name=None)
py::object set_email_config(kit::Call& c) {
    py::handle self = c[0];
    take_setting(self, "user", c[1], "CORVANE_EMAIL_USER");
    take_setting(self, "password", c[2], "CORVANE_EMAIL_PASSWORD");
    take_setting(self, "server", c[3], "CORVANE_EMAIL_SERVER");
    if (!c[4].is_none()) {
        set_attr(self, "port", c[4]);
    } else {
        py::object env = environ("CORVANE_EMAIL_PORT");
        if (truth(env)) set_attr(self, "port", steal(PyNumber_Long(env.ptr())));
    }
    take_setting(self, "reset_password_email", c[5], "CORVANE_RESET_PASSWORD_EMAIL");
    take_setting(self, "domain_name", c[6], "CORVANE_DOMAIN_NAME");
    if (!truth(get_attr(self, "user")) || !truth(get_attr(self, "password")) || !truth(get_attr(self, "server")))
        log("warning",
            "Email is not fully configured; password-reset emails will fail until "
            "CORVANE_EMAIL_USER/PASSWORD/SERVER are set");
    return py::none();
}

// forgotPassword(self, sessionid, email)
py::object forgot_password(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1], email = c[2];
    require_str(sessionid, "sessionid");
    require_str(email, "email");
    if (!has_user_management(self))
        return map({{"isValidUser", Py_False},
                    {"email", email},
                    {"error", py::str("forgotPassword requires MySQL storage.")}});
    if (get_attr(self, "user").is_none() || get_attr(self, "password").is_none() ||
        get_attr(self, "server").is_none())
        return map({{"isValidUser", Py_False},
                    {"email", email},
                    {"error", py::str("Email not configured. Call set_email_config() first, or set "
                                      "CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER "
                                      "environment variables.")}});
    py::object backend = backend_of(self);
    py::object user_rec = lookup_user(backend, email);
    if (user_rec.is_none()) return map({{"isValidUser", Py_False}, {"email", email}});

    py::object stored = get(user_rec, py::str("email"));
    py::object address = truth(stored) ? stored : py::reinterpret_borrow<py::object>(email);
    py::object code = call_method(global("shortuuid"), literal("uuid"));
    call_method(backend, literal("set_user_reset_code"), {address, code});

    py::object mail = global("Email")(get_attr(self, "user"), get_attr(self, "password"), get_attr(self, "server"),
                                      get_attr(self, "port"));
    py::object link = text({get_attr(self, "domain_name"), py::str("/resetpassword?code="), code});
    py::object body = text({py::str("Hello "), get(user_rec, py::str("fullname"), py::str("")),
                            py::str(",<br/> You have requested to reset your password! Please <A href='"), link,
                            py::str("'>click here</A> to reset your password!")});
    py::list tos;
    tos.append(address);
    call_method(mail, literal("send"),
                {py::str("Reset your Password!"), get_attr(self, "reset_password_email"), tos, body});
    return map({{"isValidUser", Py_True}, {"email", email}});
}

py::dict reset_result(const char* status, py::handle message) {
    return map({{"status", py::str(status)}, {"message", message}});
}

// resetPassword(self, sessionid, reset_password_request_code, new_password, repeat_password)
py::object reset_password(kit::Call& c) {
    py::handle self = c[0], code = c[2], new_password = c[3], repeat_password = c[4];
    require_str(c[1], "sessionid");
    require_str(code, "reset_password_request_code");
    require_str(new_password, "new_password");
    require_str(repeat_password, "repeat_password");
    if (!has_user_management(self)) return reset_result("fail", py::str("resetPassword requires MySQL storage."));
    py::object failure;
    try {
        if (compare(new_password, repeat_password, Py_NE))
            kit::raise(PyExc_ValueError, "Repeated passwords do not match");
        py::object backend = backend_of(self);
        if (call_method(backend, literal("get_user_by_reset_code"), {code}).is_none())
            kit::raise(PyExc_ValueError, "User not found or invalid reset code");
        py::object hashed = hash_password(new_password);
        call_method(backend, literal("update_user_password_by_reset_code"), {code, hashed});
        return reset_result("success", py::str("password changed"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        failure = kit::exc_value(e);
    }
    return reset_result("fail", str_of(failure));
}

// ---- profile ----

// getUserProfile(self, sessionid)
py::object get_user_profile(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1];
    require_str(sessionid, "sessionid");
    py::object failure;
    try {
        call_method(self, literal("startSessionIfNotStarted"), {sessionid});
        py::object s = session(self);
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        return expect(call_method(s, literal("getUserProfile")), &PyDict_Type);
    }
    CAUGHT(failure)
    print_exception(failure, "getUserProfile");
    return map({{"sessionid", sessionid}, {"error", str_of(failure)}, {"status", py::str("Can't get profile")}});
}

// updateUserProfile(self, sessionid, first, middle, last, email, street, city, country, zip,
// line2, sm_img, lg_img)
py::object update_user_profile(kit::Call& c) {
    static const char* const names[] = {"sessionid", "first",   "middle", "last", "email",  "street",
                                        "city",      "country", "zip",    "line2", "sm_img", "lg_img"};
    for (int i = 0; i < 12; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], sessionid = c[1], first = c[2];
    py::object failure;
    try {
        get_attr(session(self), "updateUserProfile")(c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11],
                                                     c[12]);
        return map({{"status", cat({py::str("User profile updated successfully for "), first})}});
    }
    CAUGHT(failure)
    print_exception(failure, "updateUserProfile");
    return map({{"sessionid", sessionid},
                {"error", str_of(failure)},
                {"status", cat({py::str("User profile not updated for "), first})}});
}

#undef CAUGHT

}  // namespace

void account_methods(std::vector<Method>& out) {
    out.push_back({"checkIfUsernameExists", "self, username: str", check_if_username_exists, true,
                   "Whether a user name (or e-mail address) already belongs to an account.\n\n"
                   ":param username: the user name or e-mail address\n"
                   ":return: {\"userAlreadyExists\": bool, \"username\": username} (and \"error\" when the\n"
                   "    storage has no user management)"});
    out.push_back({"registerLoginInternal",
                   "self, conn, sessionid, username, password, first, middle, last, email, street, city, country",
                   register_login_internal, false,
                   "Create a user account through the storage backend (the password is bcrypt-hashed).\n\n"
                   ":param conn: not used\n"
                   ":return: {\"isUserRegistered\": True, \"email\", \"fullname\", \"username\", \"user_id\"}\n"
                   ":raises Exception: when the user name or e-mail address is taken, or storage fails"});
    out.push_back({"registerLogin",
                   "self, sessionid: str, username: str, password: str, first: str, middle: str, last: str, "
                   "email: str, street: str, city: str, country: str",
                   register_login, true,
                   "Register a new user account.\n\n"
                   ":param sessionid: the session token\n"
                   ":param username: the new user name\n"
                   ":param password: the password\n"
                   ":param first: first name\n"
                   ":param middle: middle name\n"
                   ":param last: last name\n"
                   ":param email: e-mail address\n"
                   ":param street: street address\n"
                   ":param city: city\n"
                   ":param country: country\n"
                   ":return: on success {\"isUserRegistered\": True, \"email\", \"fullname\", \"username\",\n"
                   "    \"user_id\"}; on failure {\"isUserRegistered\": False, \"email\", \"username\", \"error\",\n"
                   "    \"status\"}"});
    out.push_back({"registerLoginShort", "self, sessionid: str, username: str, password: str, email: str",
                   register_login_short, true,
                   "Register a new user account with a user name, password and e-mail address only.\n\n"
                   ":param sessionid: the session token\n"
                   ":param username: the new user name\n"
                   ":param password: the password\n"
                   ":param email: e-mail address\n"
                   ":return: on success {\"isUserRegistered\": True, \"email\", \"username\"}; on failure\n"
                   "    {\"isUserRegistered\": False, \"email\", \"username\", \"error\" (, \"status\")}"});
    out.push_back({"set_email_config",
                   "self, user=None, password=None, server=None, port=None, reset_password_email=None, "
                   "domain_name=None",
                   set_email_config, false,
                   "Set the mail settings for password-reset mail; call it in the application's constructor.\n\n"
                   "Each setting not given is read from its environment variable when that is set:\n"
                   "CORVANE_EMAIL_USER, CORVANE_EMAIL_PASSWORD, CORVANE_EMAIL_SERVER, CORVANE_EMAIL_PORT,\n"
                   "CORVANE_RESET_PASSWORD_EMAIL, CORVANE_DOMAIN_NAME.\n\n"
                   ":param user: SMTP user\n"
                   ":param password: SMTP password\n"
                   ":param server: SMTP server\n"
                   ":param port: SMTP port (default 587)\n"
                   ":param reset_password_email: the sender address of reset mail\n"
                   ":param domain_name: the site's address, the start of the reset link\n"
                   ":raises ValueError: for a CORVANE_EMAIL_PORT that is not a number"});
    out.push_back({"forgotPassword", "self, sessionid: str, email: str", forgot_password, true,
                   "Send a password-reset link to a user's e-mail address.\n\n"
                   ":param sessionid: the session token\n"
                   ":param email: the user's e-mail address (or user name)\n"
                   ":return: {\"isValidUser\": bool (True when the mail was sent), \"email\": email}, with\n"
                   "    \"error\" when mail or user management is not available"});
    out.push_back({"resetPassword",
                   "self, sessionid: str, reset_password_request_code: str, new_password: str, "
                   "repeat_password: str",
                   reset_password, true,
                   "Set a new password with the code of a password-reset link.\n\n"
                   ":param sessionid: the session token\n"
                   ":param reset_password_request_code: the code from the reset link\n"
                   ":param new_password: the new password\n"
                   ":param repeat_password: the new password again\n"
                   ":return: {\"status\": \"success\" or \"fail\", \"message\": \"password changed\" or why it\n"
                   "    failed}"});
    out.push_back({"getUserProfile", "self, sessionid: str", get_user_profile, true,
                   "The profile of the logged-in user of a session.\n\n"
                   ":param sessionid: the session token\n"
                   ":return: the profile map (user name, names, e-mail address, address, ...); when the\n"
                   "    session is not logged in or the profile cannot be read {\"sessionid\", \"error\",\n"
                   "    \"status\": \"Can't get profile\"}"});
    out.push_back({"updateUserProfile",
                   "self, sessionid: str, first: str, middle: str, last: str, email: str, street: str, city: str, "
                   "country: str, zip: str, line2: str, sm_img: str, lg_img: str",
                   update_user_profile, true,
                   "Change the profile of the logged-in user of this connection's session.\n\n"
                   ":param sessionid: the session token\n"
                   ":param first: first name\n"
                   ":param middle: middle name\n"
                   ":param last: last name\n"
                   ":param email: e-mail address\n"
                   ":param street: street address\n"
                   ":param city: city\n"
                   ":param country: country\n"
                   ":param zip: postal code\n"
                   ":param line2: second address line\n"
                   ":param sm_img: small picture\n"
                   ":param lg_img: large picture\n"
                   ":return: {\"status\": \"User profile updated successfully for <first>\"}; on failure\n"
                   "    {\"sessionid\", \"error\", \"status\": \"User profile not updated for <first>\"}"});
}

}  // namespace mardonel
