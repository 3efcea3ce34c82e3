// Passwords on their way to bcrypt, shared by the session servers.
//
// A password arrives as text and is hashed or checked as its UTF-8 bytes. A text with no UTF-8
// form (a lone surrogate: a JSON frame can carry one, and so can an environment value with an
// undecodable byte) is refused with ValueError "Password is not valid UTF-8 text" before any
// codec runs, so no exception ever holds the password: the codec's UnicodeEncodeError would keep
// the whole text in its arguments, and from there it would reach logs, tracebacks and clients.
#pragma once

#include <pybind11/pybind11.h>

namespace kit {
namespace py = pybind11;

inline constexpr const char* kPasswordNotUtf8 = "Password is not valid UTF-8 text";

// True when the text has a UTF-8 form (holds no surrogate code point).
bool has_utf8_form(py::handle text);

// password.encode("utf-8"), refusing a text without a UTF-8 form with the ValueError above (no
// context, no cause). A value that is not text is asked for its own encode("utf-8").
py::object password_bytes(py::handle password);

// bcrypt.hashpw(password_bytes(password), bcrypt.gensalt()).decode("utf-8"), with `bcrypt` the
// library object the caller uses.
py::object bcrypt_hash(py::handle bcrypt, py::handle password);

// The bytes of a stored hash for bcrypt.checkpw. A text without a UTF-8 form (no bcrypt hash
// looks like that) gives bytes that the check refuses as it refuses any other value that is not
// a hash, never an error that carries the stored text.
py::object stored_hash_bytes(py::handle stored);

}  // namespace kit
