// _resolve_cpu_bound_target: find a function again by module name and qualified name, as a
// process-pool worker does before running a job (and as registration does once, to make sure
// the worker will find the very function that was registered).
#include "rpc.hpp"

namespace rpc {
namespace {

using namespace kit::pyops;

py::object resolve_target(kit::Call& c) {
    py::object import_module = kit::import("importlib").attr("import_module");
    py::object obj = import_module(c[0]);
    // qualname.split("."): each part an attribute of the previous object
    py::object parts = c.arg(1).attr("split")(".");
    for (py::handle part : parts) obj = get_attr(obj, part);
    // A decorator object keeps the function in `func`; a bound, static or class method in
    // `__func__`.
    if (py::object f = find_attr(obj, "func")) obj = std::move(f);
    if (py::object f = find_attr(obj, "__func__")) obj = std::move(f);
    return obj;
}

void define(py::module_& m) {
    kit::FnOpts opts;
    opts.module = "corvane.websocket.rpc";
    m.attr("_resolve_cpu_bound_target") =
        kit::function("_resolve_cpu_bound_target", "module_name, qualname", resolve_target, opts);
}

}  // namespace

KIT_PIECE(rpc::items(), "_resolve_cpu_bound_target", define);

}  // namespace rpc
