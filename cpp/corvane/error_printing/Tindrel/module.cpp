// Logging of the exception being handled, with its formatted traceback, as one error record.
//
// The function reads the calling thread's handled-exception state: Python callers call it inside
// an `except` block; C++ callers make their caught exception the one being handled for the call
// (kit::Handling).
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace py = pybind11;
using namespace kit::pyops;

namespace {

constinit kit::ModuleState this_module{"corvane.error_printing.Tindrel"};

// printExceptionWithStackTrace(): logger.error("Exception: %s\nTraceback: %s",
//                                              sys.exc_info(), traceback.format_exc())
py::object print_exception_with_stack_trace(kit::Call&) {
    // both taken from the handled-exception state, one right after the other
    py::object info = call_method(this_module.global("sys"), literal("exc_info"));
    py::object text = call_method(this_module.global("traceback"), literal("format_exc"));
    this_module.log("error", "Exception: %s\nTraceback: %s", {info, text});
    return py::none();
}

const kit::Member kFunctions[] = {
    {"printExceptionWithStackTrace", "", print_exception_with_stack_trace, kit::plain,
     "Log the exception being handled, with its stack trace, as one error record."},
};

}  // namespace

PYBIND11_MODULE(Tindrel, m) {
    this_module.set(m);
    m.doc() = "Logs the exception being handled, with its traceback.";
    // the host modules, in this order, then the logger, then the function
    m.attr("logging") = kit::import("logging");
    m.attr("sys") = kit::import("sys");
    m.attr("traceback") = kit::import("traceback");
    m.attr("logger") = kit::get_logger(this_module.name());
    kit::define_functions(m, kFunctions, this_module);
}
