// corvane.session.Mardonel: the session-management mixin. Every session question goes to the
// connection's session object (its attribute Haldimer); the token gate and user management go
// through that object's storage backend.
//
// The collaborators (Haldimer, Email, Tindrel, bcrypt, shortuuid, datetime, os) are module
// globals, looked up when each call runs, so applications and tests may replace them.
#pragma once

#include "kit.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace mardonel {
namespace py = pybind11;
using namespace kit::pyops;

inline constexpr const char* kModuleName = "corvane.session.Mardonel";

// The module object in use: the one the interpreter made last for this module (a new object after
// the module was dropped from sys.modules and imported again), else the first one.
py::module_ module();
void set_module(py::module_& m);

// A module global, read when called.
inline py::object global(const char* name) { return get_attr(module(), name); }
inline py::object logger() { return global("logger"); }

// self.Haldimer
inline py::object session(py::handle self) { return get_attr(self, "Haldimer"); }

// Declared argument types: exactly a str (or None where allowed), else
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)".
void require_str(py::handle value, const char* name, bool none_ok = false);
// Declared result types: exactly `type` (or None), else TypeError "Expected <type>, got <type>".
py::object expect(py::object value, PyTypeObject* type);

// A new dict with the given entries, in order.
py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries);

// datetime.datetime.now() + datetime.timedelta(hours=1)
py::object one_hour_from_now();

// logger.<level>(fmt, *args): the record keeps its arguments, as printf-style logging does.
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args = {});

// Inside the handler of an RPC: the exception being handled becomes the one that
// Tindrel.printExceptionWithStackTrace() logs, with the handling method's frame on its traceback.
void print_exception(py::handle exc, const char* method);

// password.encode("utf-8"); a text without a UTF-8 form (a lone surrogate, which a JSON frame can
// carry) raises ValueError "Password is not valid UTF-8 text" and nothing that holds the password
// (the kit's password helper, shared with the in-memory session server).
py::object password_bytes(py::handle password);

// bcrypt.hashpw(password_bytes(password), bcrypt.gensalt()).decode("utf-8")
py::object hash_password(py::handle password);

// One method of the class: its Python parameter list, whether it is an RPC (passed through
// corvane_method) and its docstring (for an RPC, the help text clients read).
struct Method {
    const char* name;
    const char* params;
    kit::Impl impl;
    bool rpc;
    const char* doc = nullptr;
};

void session_methods(std::vector<Method>& out);  // constructor, session RPCs, hooks
void login_methods(std::vector<Method>& out);    // validateLogin and the token gate
void account_methods(std::vector<Method>& out);  // registration, reset, mail settings, profile

}  // namespace mardonel
