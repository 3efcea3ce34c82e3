// Password reset over the connection's user store: a one-time code mailed as a link, then the new
// password against that code.
#include "pellacourt.hpp"

namespace pellacourt {
namespace {

py::object store_of(py::handle self) { return get_attr(self, "_user_store"); }

py::dict reset_result(const char* status, py::handle message) {
    return map({{"status", literal(status)}, {"message", message}});
}

// resetPassword(self, sessionid, reset_password_request_code, new_password, repeat_password)
py::object reset_password(kit::Call& c) {
    static const char* const names[] = {"sessionid", "reset_password_request_code", "new_password",
                                        "repeat_password"};
    for (int i = 0; i < 4; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], code = c[2], new_password = c[3], repeat_password = c[4];
    py::object failure;
    try {
        if (compare(new_password, repeat_password, Py_NE))
            kit::raise(PyExc_ValueError, "Repeated passwords do not match");
        py::object store = store_of(self);
        if (call_method(store, literal("get_by_reset_code"), {code}).is_none())
            kit::raise(PyExc_ValueError, "Invalid or expired reset code");
        py::object hashed = hash_password(new_password);
        // the code is used up in one locked step: of two resets racing with one code, the one
        // that comes second is refused here
        if (!truth(call_method(store, literal("redeem_reset_code"), {code, hashed})))
            kit::raise(PyExc_ValueError, "Invalid or expired reset code");
        return reset_result("success", literal("password changed"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        failure = kit::exc_value(e);
    }
    return reset_result("fail", str_of(failure));
}

// forgotPassword(self, sessionid, email): `email` is an address or a user name. The code goes to
// the user found; the mail to the address typed, or to the user's own address when a user name
// was given.
py::object forgot_password(kit::Call& c) {
    py::handle self = c[0], email = c[2];
    require_str(c[1], "sessionid");
    require_str(email, "email");
    py::object store = store_of(self);
    py::object rec = call_method(store, literal("get_by_username_or_email"), {email});
    if (rec.is_none()) return map({{"isValidUser", Py_False}, {"email", email}});
    if (get_attr(self, "user").is_none() || get_attr(self, "server").is_none())
        return map({{"isValidUser", Py_False},
                    {"email", email},
                    {"error", literal("Email not configured. Call set_email_config() first or set "
                                      "CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER.")}});

    py::object code = call_method(sys_module("shortuuid"), literal("uuid"));
    py::object recipient = borrow(email.ptr());
    if (truth(call_method(store, literal("username_exists"), {email}))) {
        call_method(store, literal("set_reset_code_for_user"), {email, code});
        py::object own = get(rec, literal("email"));
        if (PyUnicode_Check(own.ptr()) && truth(own)) recipient = own;
    } else {
        call_method(store, literal("set_reset_code"), {email, code});
    }

    py::object mailer = get_attr(sys_module("corvane.session.Email"), "Email");
    py::object mail = mailer(get_attr(self, "user"), get_attr(self, "password"), get_attr(self, "server"),
                             get_attr(self, "port"));
    py::object link = text({get_attr(self, "domain_name"), literal("/resetpassword?code="), code});
    py::object body = text({literal("Hello "), get(rec, literal("fullname"), literal("")),
                            literal(",<br/> You have requested to reset your password! Please <A href='"), link,
                            literal("'>click here</A> to reset your password!")});
    py::list tos;
    tos.append(recipient);
    call_method(mail, literal("send"),
                {literal("Reset your Password!"), get_attr(self, "reset_password_email"), tos, body});
    return map({{"isValidUser", Py_True}, {"email", email}});
}

}  // namespace

void reset_methods(std::vector<Method>& out) {
    out.push_back({"resetPassword",
                   "self, sessionid: str, reset_password_request_code: str, new_password: str, "
                   "repeat_password: str",
                   reset_password, true,
                   "Set a new password with the code of a password-reset link (each code works once).\n\n"
                   ":param sessionid: the session token\n"
                   ":param reset_password_request_code: the code from the reset link\n"
                   ":param new_password: the new password\n"
                   ":param repeat_password: the new password again\n"
                   ":return: {\"status\": \"success\" or \"fail\", \"message\": \"password changed\" or why it\n"
                   "    failed}"});
    out.push_back({"forgotPassword", "self, sessionid: str, email: str", forgot_password, true,
                   "Send a password-reset link to a user of this connection.\n\n"
                   ":param sessionid: the session token\n"
                   ":param email: the user's e-mail address or user name (the mail goes to the user's\n"
                   "    own address)\n"
                   ":return: {\"isValidUser\": bool (True when the mail was sent), \"email\": email}, with\n"
                   "    \"error\" when mail is not configured"});
}

}  // namespace pellacourt
