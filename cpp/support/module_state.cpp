/*
 * Implements ModuleState and the small checks declared beside it. global reads the current
 * module's dict, then the builtins, and otherwise raises a NameError carrying the name;
 * global_or_import falls back to sys.modules instead of the builtins. log and print_exception look
 * up logger and Tindrel through global on every call, so a reassigned global is used from the next
 * call on.
 */
#include "module_state.hpp"


#include "args.hpp"
#include "module_home.hpp"

namespace kit {

// Py_XSETREF releases any module kept before. A module without a PyModuleDef leaves def_ null, so
// current() keeps answering this first object; the error of that lookup is cleared.
void ModuleState::set(py::handle module) {
    Py_XSETREF(module_, Py_NewRef(module.ptr()));
    def_ = PyModule_GetDef(module.ptr());
    if (!def_) PyErr_Clear();
}

py::object ModuleState::global(PyObject* name) const {
    PyObject* globals = PyModule_GetDict(current());
    if (PyObject* g = PyDict_GetItemWithError(globals, name)) return borrow(g);
    // Absence falls through to the builtins; only a real lookup error is raised.
    if (PyErr_Occurred()) fail();
    if (PyObject* builtins = PyEval_GetBuiltins()) {
        if (PyObject* b = PyDict_GetItemWithError(builtins, name)) return borrow(b);
        if (PyErr_Occurred()) fail();
    }
    // NameError carries the name, as the interpreter's own does
    py::object exc = steal(PyObject_CallOneArg(PyExc_NameError,
                                               steal(PyUnicode_FromFormat("name '%U' is not defined", name)).ptr()));
    if (PyObject_SetAttrString(exc.ptr(), "name", name) < 0) fail();
    raise_obj(exc);
}

py::object ModuleState::global_or_import(PyObject* name) const {
    PyObject* globals = PyModule_GetDict(current());
    if (PyObject* g = PyDict_GetItemWithError(globals, name)) return borrow(g);
    if (PyErr_Occurred()) fail();
    return sys_module(name);
}

void ModuleState::log(const char* level, const char* fmt, std::initializer_list<py::handle> args) const {
    // stack puts the logger and the format text ahead of the arguments, so six arguments fill all
    // eight slots.
    if (args.size() > 6) raise(PyExc_SystemError, "ModuleState::log takes at most six arguments");
    PyObject* stack[8];
    size_t n = 0;
    py::object lg = logger();
    stack[n++] = lg.ptr();
    py::str text(fmt);
    stack[n++] = text.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    steal(PyObject_VectorcallMethod(literal(level), stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

void ModuleState::print_exception(py::handle exc, const char* qualname) const {
    // The frame's file reads "<" + module name + ">", e.g. "<corvane.session.Email>".
    add_traceback_frame(exc, qualname, (std::string("<") + name_ + ">").c_str());
    Handling handling(exc);
    call_method(global("Tindrel"), literal("printExceptionWithStackTrace"));
}

py::object ModuleState::hash_password(py::handle password) const {
    return bcrypt_hash(global("bcrypt"), password);
}

py::object import_from(const char* module, const char* name) {
    py::object found = find_attr(import(module), name);
    if (!found) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        fail();
    }
    return found;
}

// Only an exact str passes; a str subclass is refused like any other type.
void require_str(py::handle value, const char* name, bool none_ok) {
    if (PyUnicode_CheckExact(value.ptr()) || (none_ok && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                 Py_TYPE(value.ptr())->tp_name);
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

namespace detail {
void wrong_arg_type(const char* name, py::handle value) {
    // Raises require_str's TypeError; the SystemError is reached only when the value is an exact
    // str.
    require_str(value, name);
    raise(PyExc_SystemError, "wrong_arg_type called for a value of the declared type");
}
}  // namespace detail

Locked::~Locked() {
    PyObject *t, *v, *tb;
    // The pending error is taken out before release() runs, as a call must start with none
    // pending, and put back whatever the release does.
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), literal("release"));
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(t, v, tb);
}

}  // namespace kit
