// Small Python-protocol helpers over the C API, shared by every module of the package.
//
// Each helper does what the Python expression in its comment does, and raises the Python error
// as py::error_already_set. All of them run with the GIL held. They live in the inline namespace
// kit::pyops, so a source file may write `using namespace kit::pyops;` to call them unqualified
// (their names avoid pybind11's own getattr, str, ... so argument-dependent lookup never picks
// pybind11's instead).
#pragma once

#include <unordered_map>

#include <pybind11/pybind11.h>

#include <initializer_list>

namespace kit {
inline namespace pyops {
namespace py = pybind11;

// Raise the pending Python error.
[[noreturn]] inline void fail() { throw py::error_already_set(); }

// Own a new reference; a null one raises the pending error.
inline py::object steal(PyObject* o) {
    if (!o) fail();
    return py::reinterpret_steal<py::object>(o);
}
inline py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }

// An interned name, created once and kept for the life of the process (never released).
inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) fail();
    return o;
}

// The interned text of a string literal, made once per literal and kept for the life of the
// process (the GIL guards the table).
inline PyObject* literal(const char* s) {
    static std::unordered_map<const char*, PyObject*> names;
    auto it = names.find(s);
    if (it == names.end()) it = names.emplace(s, interned(s)).first;
    return it->second;
}

// The pending Python error as an exception instance with its traceback attached (null when
// none is pending). Clears the error.
inline py::object fetch_exception() {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return py::reinterpret_steal<py::object>(v);
}

// bool(o)
inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) fail();
    return r == 1;
}

// a <op> b, for op one of Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT, Py_GE
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) fail();
    return r == 1;
}

// key in container
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) fail();
    return r == 1;
}

// isinstance(obj, cls)
inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) fail();
    return r == 1;
}

// len(o)
inline Py_ssize_t length(py::handle o) {
    Py_ssize_t n = PyObject_Length(o.ptr());
    if (n < 0) fail();
    return n;
}

// obj.name
inline py::object get_attr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }
// (const char* names here and in sys_module are string literals: see literal())
inline py::object get_attr(py::handle obj, const char* name) { return steal(PyObject_GetAttr(obj.ptr(), literal(name))); }

// obj.name when present, else a null object: only a missing attribute (AttributeError) counts
// as absence, and for ordinary objects the miss raises nothing internally.
inline py::object find_attr(py::handle obj, py::handle name) {
    PyObject* r = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name.ptr(), &r) < 0) fail();
    return py::reinterpret_steal<py::object>(r);
}
inline py::object find_attr(py::handle obj, const char* name) { return find_attr(obj, py::str(name)); }

// getattr(obj, name, dflt)
inline py::object get_attr_or(py::handle obj, py::handle name, py::handle dflt) {
    py::object r = find_attr(obj, name);
    return r ? r : borrow(dflt.ptr());
}
inline py::object get_attr_or(py::handle obj, const char* name, py::handle dflt) {
    return get_attr_or(obj, py::str(name), dflt);
}

// obj.name = value
inline void set_attr(py::handle obj, py::handle name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0) fail();
}
inline void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) fail();
}

// mapping[key]
inline py::object get_item(py::handle mapping, py::handle key) {
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
// mapping[key] when `key in mapping`, else a null object. A plain dict answers both with one
// lookup; any other container is asked `in`, then `[]`, as Python code would ask it.
inline py::object item_if_present(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) fail();
        return py::object();
    }
    if (!contains(mapping, key)) return py::object();
    return get_item(mapping, key);
}

// mapping[key] = value
inline void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) fail();
}

// obj.name(*args), looked up on the object when the call runs. With `kwnames`, the last
// len(kwnames) arguments are passed by those keywords. At most seven arguments.
inline py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args = {},
                              PyObject* kwnames = nullptr) {
    PyObject* stack[8];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_VectorcallMethod(name, stack, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// func(*args, **kwargs), for a tuple `args` and a dict `kwargs`
inline py::object call_star(py::handle func, py::handle args, py::handle kwargs) {
    PyObject* kw = PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr;
    return steal(PyObject_Call(func.ptr(), args.ptr(), kw));
}

// mapping.get(key): a plain dict answers by its own lookup, any other mapping by its method.
inline py::object get(py::handle mapping, py::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) fail();
        return py::none();
    }
    static PyObject* const s_get = interned("get");
    return call_method(mapping, s_get, {key});
}
// mapping.get(key, dflt), likewise
inline py::object get(py::handle mapping, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) fail();
        return borrow(dflt.ptr());
    }
    static PyObject* const s_get = interned("get");
    return call_method(mapping, s_get, {key, dflt});
}

// str(o)
inline py::object str_of(py::handle o) { return steal(PyObject_Str(o.ptr())); }

// type(o).__name__
inline py::object type_name(py::handle o) {
    static PyObject* const s_name = interned("__name__");
    return get_attr(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())), s_name);
}

// "".join(parts): every part must be a str.
inline py::object cat(std::initializer_list<py::handle> parts) {
    static PyObject* const s_empty = interned("");
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (py::handle p : parts) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(p.ptr()));
    return steal(PyUnicode_Join(s_empty, t.ptr()));
}

// f"{a}{b}...": each part that is not exactly a str goes through str(), as an f-string
// formats it (the parts may hold any text, lone surrogates included).
inline py::object text(std::initializer_list<py::handle> parts) {
    py::object out = steal(PyUnicode_FromStringAndSize("", 0));
    for (py::handle p : parts) {
        py::object s = PyUnicode_CheckExact(p.ptr()) ? borrow(p.ptr()) : str_of(p);
        out = steal(PyUnicode_Concat(out.ptr(), s.ptr()));
    }
    return out;
}

// sys.modules[name] when it is there (null when not; a None entry is returned as it is).
// Read straight from the dict: PyImport_GetModule would also ask the module's spec whether it
// is still initialising, an attribute miss that costs several times the lookup itself.
inline py::object loaded_module(py::handle name) {
    PyObject* modules = PyImport_GetModuleDict();
    if (!PyDict_CheckExact(modules)) {
        PyObject* m = PyImport_GetModule(name.ptr());
        if (!m && PyErr_Occurred()) fail();
        return py::reinterpret_steal<py::object>(m);
    }
    PyObject* m = PyDict_GetItemWithError(modules, name.ptr());
    if (!m && PyErr_Occurred()) fail();
    return py::reinterpret_borrow<py::object>(m);
}

// sys.modules[name] when loaded, else `import name` (a None entry raises as the import does).
inline py::object sys_module(py::handle name) {
    py::object m = loaded_module(name);
    if (m && !m.is_none()) return m;
    return steal(PyImport_Import(name.ptr()));
}
inline py::object sys_module(const char* name) { return sys_module(py::handle(literal(name))); }

}  // namespace pyops
}  // namespace kit
