// Password reset over the connection's user store: a one-time code mailed as a link, then the new
// password against that code.
#include "pellacourt.hpp"

#include "../account_answers.hpp"

namespace pellacourt {
namespace {

using account_answers::reset_result;

constexpr kit::Signature kResetPassword{
    "self, sessionid: str, reset_password_request_code: str, new_password: str, repeat_password: str"};
py::object reset_password(kit::Call& c) {
    auto [self, sessionid, code, new_password, repeat_password] =
        kit::args<kResetPassword, "self", "sessionid", "reset_password_request_code", "new_password",
                  "repeat_password">(c);
    py::object failure;
    try {
        if (compare(new_password, repeat_password, Py_NE))
            kit::raise(PyExc_ValueError, "Repeated passwords do not match");
        py::object store = store_of(self);
        if (call_method(store, literal("get_by_reset_code"), {code}).is_none())
            kit::raise(PyExc_ValueError, "Invalid or expired reset code");
        py::object hashed = this_module.hash_password(new_password);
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

// forgotPassword: `email` is an address or a user name. The code goes to the user found; the mail
// to the address typed, or to the user's own address when a user name was given.
constexpr kit::Signature kForgotPassword{"self, sessionid: str, email: str"};
py::object forgot_password(kit::Call& c) {
    auto [self, sessionid, email] = kit::args<kForgotPassword, "self", "sessionid", "email">(c);
    py::object store = store_of(self);
    py::object rec = call_method(store, literal("get_by_username_or_email"), {email});
    if (rec.is_none()) return kit::map({{"isValidUser", Py_False}, {"email", email}});
    if (get_attr(self, "user").is_none() || get_attr(self, "server").is_none())
        return kit::map({{"isValidUser", Py_False},
                         {"email", email},
                         {"error", literal("Email not configured. Call set_email_config() first or set "
                                           "CORVANE_EMAIL_USER / CORVANE_EMAIL_PASSWORD / CORVANE_EMAIL_SERVER.")}});

    py::object code = call_method(sys_module("shortuuid"), literal("uuid"));
    py::object recipient = email;
    if (truth(call_method(store, literal("username_exists"), {email}))) {
        call_method(store, literal("set_reset_code_for_user"), {email, code});
        py::object own = get(rec, literal("email"));
        if (PyUnicode_Check(own.ptr()) && truth(own)) recipient = own;
    } else {
        call_method(store, literal("set_reset_code"), {email, code});
    }

    account_answers::send_reset_mail(get_attr(sys_module("corvane.session.Email"), "Email"), self, rec, code,
                                     recipient);
    return kit::map({{"isValidUser", Py_True}, {"email", email}});
}

const kit::Member kMembers[] = {
    {"resetPassword", kResetPassword, reset_password, kit::rpc,
     "Set a new password with the code of a password-reset link (each code works once).\n\n"
     ":param sessionid: the session token\n"
     ":param reset_password_request_code: the code from the reset link\n"
     ":param new_password: the new password\n"
     ":param repeat_password: the new password again\n"
     ":return: {\"status\": \"success\" or \"fail\", \"message\": \"password changed\" or why it\n"
     "    failed}"},
    {"forgotPassword", kForgotPassword, forgot_password, kit::rpc,
     "Send a password-reset link to a user of this connection.\n\n"
     ":param sessionid: the session token\n"
     ":param email: the user's e-mail address or user name (the mail goes to the user's\n"
     "    own address)\n"
     ":return: {\"isValidUser\": bool (True when the mail was sent), \"email\": email}, with\n"
     "    \"error\" when mail is not configured"},
};

void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
KIT_PIECE(members(), "reset", define);

}  // namespace
}  // namespace pellacourt
