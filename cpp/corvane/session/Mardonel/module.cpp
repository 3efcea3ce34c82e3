// Module assembly: imports, logger, the dotenv load, the class Mardonel and the helpers shared by
// the module's sources.
#include "mardonel.hpp"

#include "module_home.hpp"
#include "passwords.hpp"

#include <string>

namespace mardonel {
namespace {
kit::ModuleHome g_home;  // the globals are read from the module in use

const char* const kClassDoc =
    "Session-management mixin for WebSocketRPCServerProtocol connections.\n\n"
    "List it before WebSocketRPCServerProtocol in the application's bases. Every connection gets\n"
    "a session object (the attribute Haldimer) and the RPCs \"Mardonel.*\": one-time session\n"
    "tokens, session start, login state, logout, login behind the token gate, registration,\n"
    "password reset by mail and profiles.\n\n"
    "Storage: pass db_config (and use_schema_name) for MySQL, or storage_backend for a backend\n"
    "object; by default the session object keeps its sessions in memory. A backend without user\n"
    "management (such as the in-memory default) answers the registration and reset RPCs with\n"
    "their refusals; an application without a database then overrides _authenticate_user(username,\n"
    "password) to accept logins, or uses Pellacourt for in-memory user management.\n\n"
    "Mail settings for password reset come from set_email_config(), called in the application's\n"
    "own constructor.";

}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_home.current()); }
void set_module(py::module_& m) { g_home.set(m.ptr()); }

void require_str(py::handle value, const char* name, bool none_ok) {
    if (PyUnicode_CheckExact(value.ptr()) || (none_ok && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 "str", Py_TYPE(value.ptr())->tp_name);
    fail();
}

py::object expect(py::object value, PyTypeObject* type) {
    if (value.is_none() || Py_IS_TYPE(value.ptr(), type)) return value;
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", type->tp_name, Py_TYPE(value.ptr())->tp_name);
    fail();
}

py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (auto& [key, value] : entries)
        if (PyDict_SetItem(d.ptr(), literal(key), value.ptr()) < 0) fail();
    return d;
}

py::object one_hour_from_now() {
    py::object dt = global("datetime");
    py::object now = call_method(get_attr(dt, "datetime"), literal("now"));
    py::object hour = get_attr(dt, "timedelta")(py::arg("hours") = 1);
    return steal(PyNumber_Add(now.ptr(), hour.ptr()));
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    PyObject* stack[8];
    size_t n = 0;
    py::object lg = logger();
    stack[n++] = lg.ptr();
    py::str text(fmt);
    stack[n++] = text.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    steal(PyObject_VectorcallMethod(literal(level), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

namespace {
const char* const kFrameFile = "<corvane.session.Mardonel>";

// Put a frame of `method` at the head of the exception's traceback, as the frame of a Python
// method that catches it would be.
void add_frame(py::handle exc, const char* method) {
    kit::add_traceback_frame(exc, std::string("Mardonel.") + method, kFrameFile);
}
}  // namespace

void print_exception(py::handle exc, const char* method) {
    add_frame(exc, method);
    kit::Handling handling(exc);
    call_method(global("Tindrel"), literal("printExceptionWithStackTrace"));
}

py::object password_bytes(py::handle password) { return kit::password_bytes(password); }

py::object hash_password(py::handle password) { return kit::bcrypt_hash(global("bcrypt"), password); }

}  // namespace mardonel

namespace mardonel {
namespace {

// `from <module> import <name>`: a module without the name is an ImportError, as the statement gives.
py::object import_from(const char* module, const char* name) {
    py::object found = find_attr(kit::import(module), name);
    if (!found) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        fail();
    }
    return found;
}

void init_module(py::module_& m) {
    set_module(m);
    m.doc() = "Session-management server: the mixin Mardonel and its session RPCs.";

    // 1. What the module works with; a failed import fails the load.
    m.attr("datetime") = kit::import("datetime");
    m.attr("os") = kit::import("os");
    m.attr("logging") = kit::import("logging");
    m.attr("bcrypt") = kit::import("bcrypt");
    m.attr("shortuuid") = kit::import("shortuuid");
    m.attr("Email") = import_from("corvane.session.Email", "Email");
    m.attr("Haldimer") = import_from("corvane.session.Haldimer", "Haldimer");
    m.attr("SessionStorageBackend") = import_from("corvane.session.storage.base", "SessionStorageBackend");
    m.attr("Tindrel") = kit::import("corvane.error_printing.Tindrel");
    m.attr("corvane_class") = import_from("corvane.websocket.corvane", "corvane_class");
    m.attr("corvane_method") = import_from("corvane.websocket.corvane", "corvane_method");
    m.attr("corvane_func") = import_from("corvane.websocket.corvane", "corvane_func");

    // 2. The module logger.
    m.attr("logger") = kit::get_logger(kModuleName);

    // 3. The dotenv file, loaded once into the environment when the loader is available.
    try {
        py::object load_dotenv = import_from("dotenv", "load_dotenv");
        load_dotenv();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }

    // 4. The class, each RPC method passed through corvane_method, then corvane_class.
    std::vector<Method> methods;
    session_methods(methods);
    login_methods(methods);
    account_methods(methods);

    kit::ClassBuilder cls(m, "Mardonel", kClassDoc);
    py::object decorate = m.attr("corvane_method");
    for (const Method& meth : methods) {
        cls.method(meth.name, meth.params, meth.impl, false, meth.doc);
        if (meth.rpc) cls.ns()[meth.name] = decorate(cls.ns()[meth.name]);
    }
    cls.attr("user", py::none());
    cls.attr("password", py::none());
    cls.attr("server", py::none());
    cls.attr("port", py::int_(587));
    cls.attr("reset_password_email", py::none());
    cls.attr("domain_name", py::str("https://localhost"));
    cls.attr("_TOKEN_VALIDATED_KEY", py::str("_corvane_token_validated"));
    py::object built = cls.build(py::make_tuple(kit::import("builtins").attr("object")));
    m.attr("Mardonel") = m.attr("corvane_class")(built);
}

}  // namespace
}  // namespace mardonel

// The module's own entry: a failure while loading (a missing collaborator, a dotenv loader that
// fails otherwise than with ImportError) ends the import with that error itself.
extern "C" PYBIND11_EXPORT PyObject* PyInit_Mardonel() {
    static PyModuleDef def;
    return kit::module_entry("Mardonel", def, mardonel::init_module);
}
