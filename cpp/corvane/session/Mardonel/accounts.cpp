// Registration, password reset with the mail settings, and the profile RPCs.
#include "mardonel.hpp"

#include "../account_answers.hpp"
#include "full_name.hpp"

namespace mardonel {
namespace {

using account_answers::registration_failure;
using account_answers::reset_result;

// The capability check and the backend are both asked of self again on every call, through its
// _has_user_management and _get_backend methods, so none of the RPCs below keeps either between
// calls.
bool has_user_management(py::handle self) { return truth(call_method(self, literal("_has_user_management"))); }
py::object backend_of(py::handle self) { return call_method(self, literal("_get_backend")); }

// The user name and the e-mail address both go through this one backend lookup, and its record (or
// None) is handed back unchanged.
py::object lookup_user(py::handle backend, py::handle text) {
    return call_method(backend, literal("get_user_by_username_or_email"), {text});
}

// Neither the user name nor the e-mail address may belong to an account yet.
void refuse_taken(py::handle backend, py::handle username, py::handle email) {
    // The user name is checked first, so when both are taken the answer names the user. The
    // LookupError is not caught here: registerLogin and registerLoginShort turn it into their
    // failure answer, and registerLoginInternal passes it on.
    if (truth(lookup_user(backend, username))) kit::raise(PyExc_LookupError, "User already exists");
    if (truth(lookup_user(backend, email))) kit::raise(PyExc_LookupError, "Email already registered");
}

// ---- registration ----

constexpr kit::Signature kCheckIfUsernameExists{"self, username: str"};
// Without user management this answers with userAlreadyExists False and an error text instead of
// raising. Only a None record counts as free here, while refuse_taken treats any falsy record as
// free.
py::object check_if_username_exists(kit::Call& c) {
    auto [self, username] = kit::args<kCheckIfUsernameExists, "self", "username">(c);
    if (!has_user_management(self))
        return kit::map({{"userAlreadyExists", Py_False},
                         {"username", username},
                         {"error", py::str("User management requires MySQL storage.")}});
    py::object found = lookup_user(backend_of(self), username);
    return kit::map({{"userAlreadyExists", py::bool_(!found.is_none())}, {"username", username}});
}

// registerLoginInternal: raises on failure.
constexpr kit::Signature kRegisterLoginInternal{
    "self, conn, sessionid, username, password, first, middle, last, email, street, city, country"};
// conn and sessionid are in the signature but are not taken out, so neither is used. Every failure
// raises: RuntimeError without user management, LookupError for a taken name or address, and
// whatever the hashing or the backend raises.
py::object register_login_internal(kit::Call& c) {
    auto [self, username, password, first, middle, last, email, street, city, country] =
        kit::args<kRegisterLoginInternal, "self", "username", "password", "first", "middle", "last", "email",
                  "street", "city", "country">(c);
    if (!has_user_management(self))
        kit::raise(PyExc_RuntimeError,
                   "registerLogin requires MySQL storage. Use Pellacourt for in-memory user management.");
    py::object backend = backend_of(self);
    // The names are checked before hashing, so a taken name costs no hash and creates no row.
    refuse_taken(backend, username, email);
    py::object hashed = this_module.hash_password(password);
    py::object user_id = get_attr(backend, "create_user")(
        username, hashed, email, py::arg("first") = first, py::arg("middle") = middle, py::arg("last") = last,
        py::arg("street") = street, py::arg("city") = city, py::arg("country") = country);
    // The session is told the user name only after create_user has returned, so it never names an
    // account that failed to be created.
    call_method(session(self), literal("updateUsername"), {py::none(), username});
    py::object fullname = kit::full_name({first, middle, last});
    return kit::map({{"isUserRegistered", Py_True},
                     {"email", email},
                     {"fullname", fullname},
                     {"username", username},
                     {"user_id", user_id}});
}

constexpr kit::Signature kRegisterLogin{
    "self, sessionid: str, username: str, password: str, first: str, middle: str, last: str, "
    "email: str, street: str, city: str, country: str"};
py::object register_login(kit::Call& c) {
    auto [self, sessionid, username, password, first, middle, last, email, street, city, country] =
        kit::args<kRegisterLogin, "self", "sessionid", "username", "password", "first", "middle", "last", "email",
                  "street", "city", "country">(c);
    py::object failure;
    try {
        // registerLoginInternal is looked up on self, so a subclass override of it is the one that
        // runs. conn goes in as None.
        py::object result = get_attr(self, "registerLoginInternal")(py::none(), sessionid, username, password, first,
                                                                    middle, last, email, street, city, country);
        // The answer is checked against dict, so an override has to return a dict.
        return kit::expect(std::move(result), &PyDict_Type);
    }
    // Any exception from the internal call, including the LookupError for a taken name, lands in
    // failure. It is printed and then shaped into the refusal answer, so this RPC does not raise
    // for those cases.
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Mardonel.registerLogin");
    return registration_failure(failure, email, username);
}

constexpr kit::Signature kRegisterLoginShort{"self, sessionid: str, username: str, password: str, email: str"};
// This path creates the user by itself instead of going through registerLoginInternal, so an
// override of that method does not change it. Only the user name, hash and address reach
// create_user, and no fullname or user_id comes back.
py::object register_login_short(kit::Call& c) {
    auto [self, sessionid, username, password, email] =
        kit::args<kRegisterLoginShort, "self", "sessionid", "username", "password", "email">(c);
    // Unlike registerLoginInternal, a backend without user management gets a refusal answer here
    // rather than an exception.
    if (!has_user_management(self))
        return kit::map({{"isUserRegistered", Py_False},
                         {"email", email},
                         {"username", username},
                         {"error", py::str("registerLoginShort requires MySQL storage.")}});
    py::object backend = backend_of(self);
    py::object failure;
    try {
        // refuse_taken runs inside the try, so a taken name or address comes back as the failure
        // answer from registration_failure rather than as an exception.
        refuse_taken(backend, username, email);
        py::object hashed = this_module.hash_password(password);
        call_method(backend, literal("create_user"), {username, hashed, email});
        call_method(session(self), literal("updateUsername"), {py::none(), username});
        return kit::map({{"isUserRegistered", Py_True}, {"email", email}, {"username", username}});
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Mardonel.registerLoginShort");
    return registration_failure(failure, email, username);
}

// ---- mail settings and password reset ----

// os.environ.get(name), read when called
py::object environ(const char* name) {
    // os is read from the module globals on each call, so a replaced os, or an environment changed
    // after import, is what the next call sees.
    return get(get_attr(this_module.global("os"), "environ"), py::str(name));
}

// attr = arg, else the environment variable when it is set and not empty; otherwise nothing is
// written, so an attribute the object never set stays the class's shared default.
void take_setting(py::handle self, const char* attr, py::handle arg, const char* variable) {
    // Truthiness decides, so an empty string counts as not given. For example, user="" with
    // CORVANE_EMAIL_USER set to "mailer" leaves the attribute "mailer".
    if (truth(arg)) {
        set_attr(self, attr, arg);
        return;
    }
    py::object env = environ(variable);
    if (truth(env)) set_attr(self, attr, env);
}

constexpr kit::Signature kSetEmailConfig{
    "self, user=None, password=None, server=None, port=None, reset_password_email=None, domain_name=None"};
py::object set_email_config(kit::Call& c) {
    auto [self, user, password, server, port, reset_password_email, domain_name] =
        kit::args<kSetEmailConfig, "self", "user", "password", "server", "port", "reset_password_email",
                  "domain_name">(c);
    take_setting(self, "user", user, "CORVANE_EMAIL_USER");
    take_setting(self, "password", password, "CORVANE_EMAIL_PASSWORD");
    take_setting(self, "server", server, "CORVANE_EMAIL_SERVER");
    // The port is tested with is_none rather than truthiness, so port=0 is stored as given. An
    // environment value goes through int(): "2525" becomes 2525, and a non-numeric text raises
    // ValueError out of this method.
    if (!port.is_none()) {
        set_attr(self, "port", port);
    } else {
        py::object env = environ("CORVANE_EMAIL_PORT");
        if (truth(env)) set_attr(self, "port", steal(PyNumber_Long(env.ptr())));
    }
    take_setting(self, "reset_password_email", reset_password_email, "CORVANE_RESET_PASSWORD_EMAIL");
    take_setting(self, "domain_name", domain_name, "CORVANE_DOMAIN_NAME");
    // The check reads the attributes after the writes above, so a setting that neither the
    // argument nor the environment supplied still shows the class default None and triggers the
    // warning. It only logs and never raises.
    if (!truth(get_attr(self, "user")) || !truth(get_attr(self, "password")) || !truth(get_attr(self, "server")))
        this_module.log("warning",
                        "Email is not fully configured; password-reset emails will fail until "
                        "CORVANE_EMAIL_USER/PASSWORD/SERVER are set");
    return py::none();
}

constexpr kit::Signature kForgotPassword{"self, sessionid: str, email: str"};
py::object forgot_password(kit::Call& c) {
    auto [self, sessionid, email] = kit::args<kForgotPassword, "self", "sessionid", "email">(c);
    if (!has_user_management(self))
        return kit::map({{"isValidUser", Py_False},
                         {"email", email},
                         {"error", py::str("forgotPassword requires MySQL storage.")}});
    // These checks use is_none, so an empty-string setting passes here even though
    // set_email_config warned about it.
    if (get_attr(self, "user").is_none() || get_attr(self, "password").is_none() ||
        get_attr(self, "server").is_none())
        return kit::map({{"isValidUser", Py_False},
                         {"email", email},
                         {"error", py::str("Email not configured. Call set_email_config() first, or set "
                                           "CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER "
                                           "environment variables.")}});
    py::object backend = backend_of(self);
    // The text from the client goes to the same lookup as the user name, so either a user name or
    // an address finds the account.
    py::object user_rec = lookup_user(backend, email);
    if (user_rec.is_none()) return kit::map({{"isValidUser", Py_False}, {"email", email}});

    // The record's own address is preferred. When the client gave a user name, the mail goes to
    // the stored address; the given text is used only when the record has no truthy "email".
    py::object stored = get(user_rec, py::str("email"));
    py::object address = truth(stored) ? stored : email;
    // The code is stored against the address before the mail is sent, so a send that raises still
    // leaves that code recorded.
    py::object code = call_method(this_module.global("shortuuid"), literal("uuid"));
    call_method(backend, literal("set_user_reset_code"), {address, code});

    account_answers::send_reset_mail(this_module.global("Email"), self, user_rec, code, address);
    // The answer repeats the client's text, not the stored address it mailed.
    return kit::map({{"isValidUser", Py_True}, {"email", email}});
}

constexpr kit::Signature kResetPassword{
    "self, sessionid: str, reset_password_request_code: str, new_password: str, repeat_password: str"};
py::object reset_password(kit::Call& c) {
    auto [self, sessionid, code, new_password, repeat_password] =
        kit::args<kResetPassword, "self", "sessionid", "reset_password_request_code", "new_password",
                  "repeat_password">(c);
    // Without user management this answers "fail" without raising.
    if (!has_user_management(self)) return reset_result("fail", py::str("resetPassword requires MySQL storage."));
    py::object failure;
    try {
        // The mismatch is caught before any backend call or hash. Its ValueError is caught below
        // and becomes {"status": "fail", "message": "Repeated passwords do not match"}.
        if (compare(new_password, repeat_password, Py_NE))
            kit::raise(PyExc_ValueError, "Repeated passwords do not match");
        py::object backend = backend_of(self);
        if (call_method(backend, literal("get_user_by_reset_code"), {code}).is_none())
            kit::raise(PyExc_ValueError, "User not found or invalid reset code");
        py::object hashed = this_module.hash_password(new_password);
        // The lookup only spares a hash for a code that is plainly wrong; the update decides. A
        // backend that tells whether its update used the code up (False: another reset got there
        // first) is believed; one that answers None tells nothing.
        py::object used = call_method(backend, literal("update_user_password_by_reset_code"), {code, hashed});
        if (!used.is_none() && !truth(used)) kit::raise(PyExc_ValueError, "User not found or invalid reset code");
        return reset_result("success", py::str("password changed"));
    } catch (py::error_already_set& e) {
        // Only ValueError becomes a "fail" answer. Any other error from the backend or the hashing
        // propagates out of the RPC.
        if (!e.matches(PyExc_ValueError)) throw;
        failure = kit::exc_value(e);
    }
    // The message is the exception's text, for example "User not found or invalid reset code".
    return reset_result("fail", str_of(failure));
}

// ---- profile ----

constexpr kit::Signature kGetUserProfile{"self, sessionid: str"};
py::object get_user_profile(kit::Call& c) {
    auto [self, sessionid] = kit::args<kGetUserProfile, "self", "sessionid">(c);
    py::object failure;
    // The session is started from sessionid before its login state is read, because session(self)
    // is asked next and must refer to that token's session.
    try {
        call_method(self, literal("startSessionIfNotStarted"), {sessionid});
        py::object s = session(self);
        // A session that is not logged in raises ValueError. It is caught below and answered with
        // the error "User not logged in" and the status "Can't get profile".
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        // The session's profile must be a dict. Another type becomes a caught failure.
        return kit::expect(call_method(s, literal("getUserProfile")), &PyDict_Type);
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Mardonel.getUserProfile");
    return kit::map({{"sessionid", sessionid}, {"error", str_of(failure)}, {"status", py::str("Can't get profile")}});
}

constexpr kit::Signature kUpdateUserProfile{
    "self, sessionid: str, first: str, middle: str, last: str, email: str, street: str, city: str, "
    "country: str, zip: str, line2: str, sm_img: str, lg_img: str"};
// Unlike getUserProfile, no session is started from sessionid and no login state is checked here.
// The update goes to whatever session self already holds, and sessionid appears only in the
// failure answer.
py::object update_user_profile(kit::Call& c) {
    auto [self, sessionid, first, middle, last, email, street, city, country, zip, line2, sm_img, lg_img] =
        kit::args<kUpdateUserProfile, "self", "sessionid", "first", "middle", "last", "email", "street", "city",
                  "country", "zip", "line2", "sm_img", "lg_img">(c);
    py::object failure;
    try {
        get_attr(session(self), "updateUserProfile")(first, middle, last, email, street, city, country, zip, line2,
                                                     sm_img, lg_img);
        // Both the success status and the failure status end with the given first name.
        return kit::map({{"status", cat({py::str("User profile updated successfully for "), first})}});
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Mardonel.updateUserProfile");
    // Any exception from the session's updateUserProfile is printed and answered here instead of
    // being raised.
    return kit::map({{"sessionid", sessionid},
                     {"error", str_of(failure)},
                     {"status", cat({py::str("User profile not updated for "), first})}});
}

// Each entry gives the Python name, the signature, the C++ function, the kind and the docstring.
// Entries marked kit::rpc are the client RPCs, which module assembly passes through
// corvane_method. registerLoginInternal and set_email_config are kit::plain methods that are
// called from code rather than by clients.
const kit::Member kMembers[] = {
    {"checkIfUsernameExists", kCheckIfUsernameExists, check_if_username_exists, kit::rpc,
     "Whether a user name (or e-mail address) already belongs to an account.\n\n"
     ":param username: the user name or e-mail address\n"
     ":return: {\"userAlreadyExists\": bool, \"username\": username} (and \"error\" when the\n"
     "    storage has no user management)"},
    {"registerLoginInternal", kRegisterLoginInternal, register_login_internal, kit::plain,
     "Create a user account through the storage backend (the password is bcrypt-hashed).\n\n"
     ":param conn: not used\n"
     ":return: {\"isUserRegistered\": True, \"email\", \"fullname\", \"username\", \"user_id\"}\n"
     ":raises Exception: when the user name or e-mail address is taken, or storage fails"},
    {"registerLogin", kRegisterLogin, register_login, kit::rpc,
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
     "    \"status\"}"},
    {"registerLoginShort", kRegisterLoginShort, register_login_short, kit::rpc,
     "Register a new user account with a user name, password and e-mail address only.\n\n"
     ":param sessionid: the session token\n"
     ":param username: the new user name\n"
     ":param password: the password\n"
     ":param email: e-mail address\n"
     ":return: on success {\"isUserRegistered\": True, \"email\", \"username\"}; on failure\n"
     "    {\"isUserRegistered\": False, \"email\", \"username\", \"error\" (, \"status\")}"},
    {"set_email_config", kSetEmailConfig, set_email_config, kit::plain,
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
     ":raises ValueError: for a CORVANE_EMAIL_PORT that is not a number"},
    {"forgotPassword", kForgotPassword, forgot_password, kit::rpc,
     "Send a password-reset link to a user's e-mail address.\n\n"
     ":param sessionid: the session token\n"
     ":param email: the user's e-mail address (or user name)\n"
     ":return: {\"isValidUser\": bool (True when the mail was sent), \"email\": email}, with\n"
     "    \"error\" when mail or user management is not available"},
    {"resetPassword", kResetPassword, reset_password, kit::rpc,
     "Set a new password with the code of a password-reset link.\n\n"
     ":param sessionid: the session token\n"
     ":param reset_password_request_code: the code from the reset link\n"
     ":param new_password: the new password\n"
     ":param repeat_password: the new password again\n"
     ":return: {\"status\": \"success\" or \"fail\", \"message\": \"password changed\" or why it\n"
     "    failed}"},
    {"getUserProfile", kGetUserProfile, get_user_profile, kit::rpc,
     "The profile of the logged-in user of a session.\n\n"
     ":param sessionid: the session token\n"
     ":return: the profile map (user name, names, e-mail address, address, ...); when the\n"
     "    session is not logged in or the profile cannot be read {\"sessionid\", \"error\",\n"
     "    \"status\": \"Can't get profile\"}"},
    {"updateUserProfile", kUpdateUserProfile, update_user_profile, kit::rpc,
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
     "    {\"sessionid\", \"error\", \"status\": \"User profile not updated for <first>\"}"},
};

// KIT_PIECE registers this table under "accounts". module.cpp lists "accounts" last among the
// parts, so these members come after the session and login parts in the class.
void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
KIT_PIECE(members(), "accounts", define);

}  // namespace
}  // namespace mardonel
