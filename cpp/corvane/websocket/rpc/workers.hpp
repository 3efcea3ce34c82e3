// Helpers shared by the call workers (workers.cpp) and the thread-pool road (threadpool.cpp):
// logging to the module logger, time.time(), and calls with `**kwargs`. Everything here runs
// with the GIL held.
#pragma once

#include "rpc.hpp"

namespace rpc::work {

using namespace kit::pyops;

// The names both roads use: the keys of a call and of its reply, the connection's registry and
// its error sender. Each source's own Names adds the rest.
struct CallNames {
    PyObject* funcName = interned("funcName");
    PyObject* funcNameAttachment = interned("funcNameAttachment");
    PyObject* returnValue = interned("returnValue");
    PyObject* callId = interned("callId");
    PyObject* isReturnBinary = interned("isReturnBinary");
    PyObject* session_id = interned("session_id");
    PyObject* args = interned("args");
    PyObject* switcher = interned("switcher");
    PyObject* func = interned("func");
    PyObject* wants_session_id = interned("wants_session_id");
    PyObject* defaultFunc = interned("defaultFunc");
    PyObject* _safe_send_error = interned("_safe_send_error");
};

inline py::object lit(const char* s) { return steal(PyUnicode_FromString(s)); }

// The module logger at a level: logger.<level>(msg) or logger.<level>(msg, exc_info=exc)
inline void log_to(PyObject* level_name, py::handle msg, py::handle exc = py::handle()) {
    py::object logger = this_module.logger();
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

// time.time(), looked up when the call runs
inline py::object now() {
    static PyObject* s_time = interned("time");
    return steal(PyObject_CallMethodNoArgs(this_module.global_or_import(s_time).ptr(), s_time));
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
