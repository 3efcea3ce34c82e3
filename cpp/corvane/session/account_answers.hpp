// What the session servers (Mardonel, and Pellacourt over its own user store) answer alike in
// their account RPCs: the refused registration, the reset result and the password-reset mail.
#pragma once

#include "kit.hpp"
#include "module_state.hpp"

namespace account_answers {
namespace py = pybind11;
using namespace kit::pyops;

// The answer of a registration that failed with `failure`.
inline py::dict registration_failure(py::handle failure, py::handle email, py::handle username) {
    return kit::map({{"isUserRegistered", Py_False},
                     {"email", email},
                     {"username", username},
                     {"error", str_of(failure)},
                     {"status", cat({literal("Unable to register user "), username})}});
}

// The answer of resetPassword.
inline py::dict reset_result(const char* status, py::handle message) {
    return kit::map({{"status", literal(status)}, {"message", message}});
}

// The reset mail of the user record `rec` with the code `code`, sent to `recipient` through
// mailer(self.user, self.password, self.server, self.port).send(...).
inline void send_reset_mail(py::handle mailer, py::handle self, py::handle rec, py::handle code,
                            py::handle recipient) {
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
}

}  // namespace account_answers
