// Module assembly: imports, logger, the classes _UserStore and Pellacourt, and the helpers shared
// by the module's sources.
#include "pellacourt.hpp"

#include "module_home.hpp"

#include <string>

namespace pellacourt {
namespace {
kit::ModuleHome g_home;  // the globals are read from the module in use

const char* const kClassDoc =
    "Session-management server without a database.\n\n"
    "List it before WebSocketRPCServerProtocol in the application's bases, in place of Mardonel.\n"
    "Every connection gets its own user store (bcrypt hashes) and its own in-memory session\n"
    "storage, which serves its user lookups from that store: \"Mardonel.validateLogin\" logs the\n"
    "store's users in, and the RPCs \"Pellacourt.*\" register users, read and update the profile\n"
    "of the logged-in user and reset passwords by mail.\n\n"
    "Add users in the application's own constructor, after its call of the next constructor:\n"
    "add_user(username, plain_password, email, ...) or load_users_from_env() (CORVANE_USERS:\n"
    "comma-separated user:password:email entries). Users live as long as the connection.";

const char* const kFrameFile = "<corvane.session.Pellacourt>";

// Put a frame of `method` at the head of the exception's traceback, as the frame of a Python
// method that catches it would be.
void add_frame(py::handle exc, const char* method) {
    kit::add_traceback_frame(exc, std::string("Pellacourt.") + method, kFrameFile);
}

}  // namespace

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_home.current()); }
void set_module(py::module_& m) { g_home.set(m.ptr()); }

void require_str(py::handle value, const char* name) {
    if (PyUnicode_CheckExact(value.ptr())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                 Py_TYPE(value.ptr())->tp_name);
    fail();
}

py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries) {
    py::dict d;
    for (auto& [key, value] : entries)
        if (PyDict_SetItem(d.ptr(), literal(key), value.ptr()) < 0) fail();
    return d;
}

void log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    PyObject* stack[8];
    size_t n = 0;
    py::object lg = global("logger");
    stack[n++] = lg.ptr();
    py::str text(fmt);
    stack[n++] = text.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    steal(PyObject_VectorcallMethod(literal(level), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object hash_password(py::handle password) {
    py::object bcrypt = global("bcrypt");
    py::object raw = call_method(password, literal("encode"), {literal("utf-8")});
    py::object salt = call_method(bcrypt, literal("gensalt"));
    py::object hashed = call_method(bcrypt, literal("hashpw"), {raw, salt});
    return call_method(hashed, literal("decode"), {literal("utf-8")});
}

void raise_text(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    fail();
}

void print_exception(py::handle exc, const char* method) {
    add_frame(exc, method);
    kit::Handling handling(exc);
    call_method(global("Tindrel"), literal("printExceptionWithStackTrace"));
}

}  // namespace pellacourt

PYBIND11_MODULE(Pellacourt, m) {
    using namespace pellacourt;
    set_module(m);
    m.doc() = "In-memory session server: Pellacourt, a Mardonel with its own user store, and _UserStore.";

    // 1. What the module works with; a failed import fails the load.
    m.attr("Mardonel") = kit::import("corvane.session.Mardonel").attr("Mardonel");
    m.attr("InMemorySessionStorage") = kit::import("corvane.session.storage.memory").attr("InMemorySessionStorage");
    py::module_ boot = kit::import("corvane.websocket.corvane");
    m.attr("corvane_class") = boot.attr("corvane_class");
    m.attr("corvane_method") = boot.attr("corvane_method");
    m.attr("Tindrel") = kit::import("corvane.error_printing.Tindrel");
    m.attr("bcrypt") = kit::import("bcrypt");

    // 2. The module logger.
    m.attr("logger") = kit::get_logger(kModuleName);

    // 3. The user store.
    m.attr("_UserStore") = build_user_store(m);

    // 4. The class, each RPC method passed through corvane_method in class order, then
    //    corvane_class.
    std::vector<Method> methods;
    server_methods(methods);
    account_methods(methods);
    reset_methods(methods);

    kit::ClassBuilder cls(m, "Pellacourt", kClassDoc);
    py::object decorate = m.attr("corvane_method");
    for (const Method& meth : methods) {
        cls.method(meth.name, meth.params, meth.impl, false, meth.doc);
        if (meth.rpc) cls.ns()[meth.name] = decorate(cls.ns()[meth.name]);
    }
    py::object built = cls.build(py::make_tuple(m.attr("Mardonel")));
    m.attr("Pellacourt") = m.attr("corvane_class")(built);
}
