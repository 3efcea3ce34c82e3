// The module-support layer: what every extension module of the package keeps about itself, and
// the helpers that read it.
//
// One kit::ModuleState per module, declared once (in the module's header when the module has
// several sources) and reached by that one name:
//
//     inline constinit kit::ModuleState this_module{"corvane.session.Email"};
//
//     PYBIND11_MODULE(Email, m) {
//         this_module.set(m);
//         m.attr("smtplib") = kit::import("smtplib");
//         m.attr("logger") = kit::get_logger(this_module.name());
//         ...
//     }
//
// and in the code of a call: `this_module.global("smtplib")`, `this_module.log("warning", ...)`.
//
// The state owns the module object made by the first load (Py_NewRef: a module dropped from
// sys.modules and imported again frees the old object while its classes live on) and answers
// the module in use after such a re-import. Its constructor is constexpr and its destructor
// trivial, so it may be a namespace-scope global (nothing of it runs after the interpreter).
//
// A module global is read as a function of the module reads one when it runs: the module's
// dict, then the builtins, else NameError "name 'x' is not defined". One rule for every module;
// `global_or_import` is the explicit exception for code that falls back to sys.modules.
#pragma once

#include "kit.hpp"
#include "passwords.hpp"

#include <initializer_list>
#include <string>
#include <utility>

namespace kit {

class ModuleState {
public:
    constexpr explicit ModuleState(const char* name) : name_(name) {}
    ModuleState(const ModuleState&) = delete;
    ModuleState& operator=(const ModuleState&) = delete;

    // At the first load: keep the module object (a new reference, never released).
    void set(py::handle module);
    // The module's import path, e.g. "corvane.session.Email".
    const char* name() const { return name_; }
    // The module object in use: the one the interpreter made last for this module (a new object
    // after a re-import), else the first one. Borrowed.
    PyObject* current() const {
        PyObject* m = def_ ? PyState_FindModule(def_) : nullptr;
        return m ? m : module_;
    }
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(current()); }

    // A module global, read now: the module's dict, then the builtins, else NameError.
    // `name` is a string literal (see kit::literal) or an interned/text object.
    py::object global(const char* name) const { return global(literal(name)); }
    py::object global(PyObject* name) const;
    // The module's global `name` when it has one, else the module of that import path from
    // sys.modules (imported when not loaded yet): for code that reads a module by its global name
    // but must still work when an application deleted the global.
    py::object global_or_import(PyObject* name) const;

    // The global `logger`.
    py::object logger() const { return global("logger"); }
    // logger.<level>(fmt, *args): the record keeps its arguments, as printf-style logging does.
    // At most six arguments.
    void log(const char* level, const char* fmt, std::initializer_list<py::handle> args = {}) const;

    // Inside the handler of a method: `exc` becomes the exception being handled, with a frame of
    // `qualname` (e.g. "Mardonel.isLoggedIn", in the file "<module name>") at the head of its
    // traceback, and the global Tindrel's printExceptionWithStackTrace() logs it.
    void print_exception(py::handle exc, const char* qualname) const;

    // bcrypt.hashpw(password_bytes(password), bcrypt.gensalt()).decode("utf-8"), with the global
    // `bcrypt`.
    py::object hash_password(py::handle password) const;

private:
    const char* name_;
    PyObject* module_ = nullptr;  // owned, never released
    PyModuleDef* def_ = nullptr;
};

// `from <module> import <name>`: a module without the name raises ImportError
// "cannot import name '<name>' from '<module>'", as the statement does.
py::object import_from(const char* module, const char* name);

// A parameter declared as text: exactly a str (or None when `none_ok`), else TypeError
// "Argument '<name>' has incorrect type (expected str, got <type>)".
void require_str(py::handle value, const char* name, bool none_ok = false);

// A result declared as `type`: exactly that type, or None; else TypeError "Expected <type>, got <type>".
py::object expect(py::object value, PyTypeObject* type);

// A new dict with the given entries, in order.
py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries);

// Holds a Python lock (threading.Lock/RLock: its acquire() waits without the GIL) for its
// lifetime. A failing release is reported as unraisable; an error pending at the release is kept.
class Locked {
public:
    explicit Locked(py::object lock) : lock_(std::move(lock)) { call_method(lock_, literal("acquire")); }
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    py::object lock_;
};

}  // namespace kit

// `except Exception as var:` — catch (...) that keeps the caught exception (its instance, with
// the traceback) in `var`; cancellation, interrupts and exit pass on.
//     py::object failure;
//     try { ... } KIT_CAUGHT(failure)
#define KIT_CAUGHT(var) \
    catch (...) { var = ::kit::caught_exception(); }
