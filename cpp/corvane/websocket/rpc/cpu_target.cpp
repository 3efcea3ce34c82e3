// _resolve_cpu_bound_target: find a function again by module name and qualified name, as a
// process-pool worker does before running a job (and as registration does once, to make sure
// the worker will find the very function that was registered).
#include "rpc.hpp"

namespace rpc {
namespace {

// getattr(obj, name) when present; a null object when the lookup raised AttributeError.
// Any other failure of the lookup propagates.
py::object optional_attr(py::handle obj, const char* name) {
    PyObject* out = nullptr;
    py::str key(name);
    if (_PyObject_LookupAttr(obj.ptr(), key.ptr(), &out) < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

py::object resolve_target(kit::Call& c) {
    py::object import_module = kit::import("importlib").attr("import_module");
    py::object obj = import_module(c[0]);
    // qualname.split("."): each part an attribute of the previous object
    py::object parts = c.arg(1).attr("split")(".");
    for (py::handle part : parts) {
        PyObject* next = PyObject_GetAttr(obj.ptr(), part.ptr());
        if (!next) throw py::error_already_set();
        obj = py::reinterpret_steal<py::object>(next);
    }
    // A decorator object keeps the function in `func`; a bound, static or class method in
    // `__func__`.
    if (py::object f = optional_attr(obj, "func")) obj = std::move(f);
    if (py::object f = optional_attr(obj, "__func__")) obj = std::move(f);
    return obj;
}

void define(py::module_& m) {
    kit::FnOpts opts;
    opts.module = "corvane.websocket.rpc";
    m.attr("_resolve_cpu_bound_target") =
        kit::function("_resolve_cpu_bound_target", "module_name, qualname", resolve_target, opts);
}

}  // namespace

RPC_MODULE_ITEM("_resolve_cpu_bound_target", define);

}  // namespace rpc
