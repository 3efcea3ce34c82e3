// Small Python-protocol helpers shared by the call workers (workers.cpp) and the thread-pool
// road (threadpool.cpp). Everything here runs with the GIL held.
#pragma once

#include "rpc.hpp"

#include <initializer_list>

namespace rpc::work {

[[noreturn]] inline void fail() { throw py::error_already_set(); }

inline py::object steal(PyObject* o) {
    if (!o) fail();
    return py::reinterpret_steal<py::object>(o);
}

// An interned name, created once and kept for the life of the process.
inline PyObject* interned(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) fail();
    return o;
}

inline bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) fail();
    return r == 1;
}

inline py::object get_attr(py::handle obj, PyObject* name) { return steal(PyObject_GetAttr(obj.ptr(), name)); }

// getattr(obj, name, default): only a missing attribute gives the default.
inline py::object get_attr_or(py::handle obj, PyObject* name, py::handle dflt) {
    PyObject* r = nullptr;
    if (_PyObject_LookupAttr(obj.ptr(), name, &r) < 0) fail();
    return r ? py::reinterpret_steal<py::object>(r) : py::reinterpret_borrow<py::object>(dflt);
}

// mapping[key]
inline py::object get_item(py::handle map, py::handle key) { return steal(PyObject_GetItem(map.ptr(), key.ptr())); }

// mapping.get(key, dflt)
inline py::object get_or(py::handle map, py::handle key, py::handle dflt) {
    if (PyDict_CheckExact(map.ptr())) {
        PyObject* r = PyDict_GetItemWithError(map.ptr(), key.ptr());
        if (r) return py::reinterpret_borrow<py::object>(r);
        if (PyErr_Occurred()) fail();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    static PyObject* s_get = interned("get");
    PyObject* args[] = {map.ptr(), key.ptr(), dflt.ptr()};
    return steal(PyObject_VectorcallMethod(s_get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline py::object get_or_none(py::handle map, py::handle key) { return get_or(map, key, Py_None); }

// key in container
inline bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) fail();
    return r == 1;
}

// obj.name(*args), looked up on the object when the call runs
inline py::object call_method(py::handle obj, PyObject* name, std::initializer_list<py::handle> args,
                              PyObject* kwnames = nullptr) {
    PyObject* stack[8];
    size_t n = 0;
    stack[n++] = obj.ptr();
    for (py::handle a : args) stack[n++] = a.ptr();
    size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    return steal(PyObject_VectorcallMethod(name, stack, (n - nkw) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// str(obj)
inline py::object str_of(py::handle o) { return steal(PyObject_Str(o.ptr())); }

// type(obj).__name__
inline py::object type_name(py::handle o) {
    static PyObject* s_name = interned("__name__");
    return get_attr(reinterpret_cast<PyObject*>(Py_TYPE(o.ptr())), s_name);
}

// "".join(str(p) for p in parts), for log lines and error texts built as an f-string would build
// them (the pieces may hold any text, lone surrogates included).
inline py::object text(std::initializer_list<py::handle> parts) {
    py::object out = steal(PyUnicode_FromStringAndSize("", 0));
    for (py::handle p : parts) {
        py::object s = PyUnicode_CheckExact(p.ptr()) ? py::reinterpret_borrow<py::object>(p) : str_of(p);
        out = steal(PyUnicode_Concat(out.ptr(), s.ptr()));
    }
    return out;
}
inline py::object lit(const char* s) { return steal(PyUnicode_FromString(s)); }

// The module logger at a level: logger.<level>(msg) or logger.<level>(msg, exc_info=exc)
inline void log_to(PyObject* level_name, py::handle msg, py::handle exc = py::handle()) {
    py::object logger = rpc::logger();
    if (exc) {
        static PyObject* kw = kit::leak(py::make_tuple("exc_info"));
        call_method(logger, level_name, {msg, exc}, kw);
    } else {
        call_method(logger, level_name, {msg});
    }
}
inline void log_error(py::handle msg, py::handle exc = py::handle()) {
    static PyObject* s = interned("error");
    log_to(s, msg, exc);
}
inline void log_warning(py::handle msg) {
    static PyObject* s = interned("warning");
    log_to(s, msg);
}
inline void log_debug(py::handle msg) {
    static PyObject* s = interned("debug");
    log_to(s, msg);
}

// A module as the rpc module's code sees it when the call runs: its global of that name when
// there is one, else the loaded (or newly imported) module.
inline py::object module_named(PyObject* name) {
    PyObject* globals = PyModule_GetDict(module().ptr());
    if (PyObject* g = PyDict_GetItemWithError(globals, name)) return py::reinterpret_borrow<py::object>(g);
    if (PyErr_Occurred()) fail();
    return steal(PyImport_Import(name));
}

// time.time(), looked up when the call runs
inline py::object now() {
    static PyObject* s_time = interned("time");
    return steal(PyObject_CallMethodNoArgs(module_named(s_time).ptr(), s_time));
}

// The exception instance of a caught error, carrying its traceback.
inline py::object caught(const py::error_already_set& e) {
    py::object v = e.value();
    if (e.trace() && PyExceptionInstance_Check(v.ptr())) PyException_SetTraceback(v.ptr(), e.trace().ptr());
    return v;
}

// The keyword map of `callee(..., **mapping)`: a dict the call may read, with CPython's error
// for a value that is not a mapping.
inline py::object kwargs_for(py::handle callee, py::handle mapping) {
    if (PyDict_CheckExact(mapping.ptr()) && PyVectorcall_Function(callee.ptr()))
        return py::reinterpret_borrow<py::object>(mapping);  // unpacked by the call, never kept
    py::object d = steal(PyDict_New());
    if (PyDict_Merge(d.ptr(), mapping.ptr(), 1) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            py::object fs = steal(_PyObject_FunctionStr(callee.ptr()));
            PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", fs.ptr(),
                         Py_TYPE(mapping.ptr())->tp_name);
        }
        fail();
    }
    return d;
}

// func(first, **kwargs) when `first` is given, else func(**kwargs); `kwargs` from kwargs_for.
inline py::object call_kw(py::handle func, py::handle first, py::handle kwargs) {
    PyObject* args[2] = {nullptr, first.ptr()};
    size_t n = first ? 1 : 0;
    return steal(PyObject_VectorcallDict(func.ptr(), args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, kwargs.ptr()));
}

}  // namespace rpc::work
