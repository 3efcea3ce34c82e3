// Logging of the exception being handled, with its formatted traceback, as one error record.
//
// The function reads the calling thread's handled-exception state: Python callers call it inside
// an `except` block; C++ callers make their caught exception the one being handled for the call
// (kit::Handling).
#include "kit.hpp"

namespace py = pybind11;
using namespace kit::pyops;

namespace {

constexpr const char* kModuleName = "corvane.error_printing.Tindrel";

// A global of the module, looked up when the call runs, as Python code would.
py::object global(py::handle globals, const char* name) {
    PyObject* v = PyDict_GetItemWithError(globals.ptr(), literal(name));
    if (v) return borrow(v);
    if (PyErr_Occurred()) fail();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    fail();
}

// printExceptionWithStackTrace(): logger.error("Exception: %s\nTraceback: %s",
//                                              sys.exc_info(), traceback.format_exc())
py::object print_exception_with_stack_trace(kit::Call& c) {
    py::object globals = c.cap();
    // both taken from the handled-exception state, one right after the other
    py::object info = call_method(global(globals, "sys"), literal("exc_info"));
    py::object text = call_method(global(globals, "traceback"), literal("format_exc"));
    py::str fmt("Exception: %s\nTraceback: %s");
    call_method(global(globals, "logger"), literal("error"), {fmt, info, text});
    return py::none();
}

}  // namespace

PYBIND11_MODULE(Tindrel, m) {
    m.doc() = "Logs the exception being handled, with its traceback.";
    // the host modules, in this order, then the logger, then the function
    m.attr("logging") = kit::import("logging");
    m.attr("sys") = kit::import("sys");
    m.attr("traceback") = kit::import("traceback");
    m.attr("logger") = m.attr("logging").attr("getLogger")(kModuleName);

    kit::FnOpts o;
    o.module = kModuleName;
    o.doc = "Log the exception being handled, with its stack trace, as one error record.";
    o.capture = m.attr("__dict__");
    m.attr("printExceptionWithStackTrace") =
        kit::function("printExceptionWithStackTrace", "", print_exception_with_stack_trace, o);
}
