// Passwords on their way to bcrypt (see passwords.hpp).
#include "passwords.hpp"

#include "pyops.hpp"

namespace kit {

bool has_utf8_form(py::handle text) {
    PyObject* s = text.ptr();
    int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return true;  // Latin-1 range: no surrogates
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 0xD800 && ch <= 0xDFFF) return false;
    }
    return true;
}

namespace {
// Raises the fixed ValueError with its context cleared, so the message never arrives chained to an
// exception the caller was handling.
[[noreturn]] void refuse() {
    PyErr_SetString(PyExc_ValueError, kPasswordNotUtf8);
    // a caller inside an except block would otherwise chain whatever it handles
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    PyException_SetContext(v, nullptr);
    PyErr_Restore(t, v, tb);
    fail();
}
}  // namespace

py::object password_bytes(py::handle password) {
    if (PyUnicode_Check(password.ptr())) {
        if (!has_utf8_form(password)) refuse();
        return steal(PyUnicode_AsUTF8String(password.ptr()));
    }
    return call_method(password, literal("encode"), {literal("utf-8")});
}

py::object bcrypt_hash(py::handle bcrypt, py::handle password) {
    py::object raw = password_bytes(password);
    py::object salt = call_method(bcrypt, literal("gensalt"));
    py::object hashed = call_method(bcrypt, literal("hashpw"), {raw, salt});
    return call_method(hashed, literal("decode"), {literal("utf-8")});
}

py::object stored_hash_bytes(py::handle stored) {
    // surrogatepass writes each surrogate as its own three bytes instead of raising, so the stored
    // text never lands in a UnicodeEncodeError.
    if (PyUnicode_Check(stored.ptr()) && !has_utf8_form(stored))
        return steal(PyUnicode_AsEncodedString(stored.ptr(), "utf-8", "surrogatepass"));
    return call_method(stored, literal("encode"), {literal("utf-8")});
}

}  // namespace kit
