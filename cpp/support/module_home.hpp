// Module-level plumbing: a module entry that ends a failed load with the error itself, and a
// traceback frame for a method that reports an exception it caught. (The module object in use
// lives in kit::ModuleState, module_state.hpp.)
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

namespace kit {

// The body of a module's own PyInit_<name>: a failure while loading ends the import with that
// very error (a C++ exception as ImportError), rather than a wrapped "initialization failed".
template <class Init>
PyObject* module_entry(const char* name, PyModuleDef& def, Init&& init) {
    try {
        pybind11::module_ m = pybind11::module_::create_extension_module(name, nullptr, &def);
        init(m);
        return m.release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return nullptr;
}

// Put a frame named `qualname` in `file` at the head of the exception's traceback, as the frame
// of a Python method that catches it would be.
inline void add_traceback_frame(pybind11::handle exc, const std::string& qualname, const char* file) {
    if (!PyExceptionInstance_Check(exc.ptr())) return;
    PyObject* tb = PyException_GetTraceback(exc.ptr());
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()), tb);
    _PyTraceback_Add(qualname.c_str(), file, 0);
    PyObject *t, *v, *newtb;
    PyErr_Fetch(&t, &v, &newtb);
    if (newtb) PyException_SetTraceback(exc.ptr(), newtb);
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(newtb);
}

}  // namespace kit
