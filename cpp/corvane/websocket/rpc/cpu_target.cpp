// _resolve_cpu_bound_target: find a function again by module name and qualified name, as a
// process-pool worker does before running a job (and as registration does once, to make sure
// the worker will find the very function that was registered).
#include "rpc.hpp"
#include "args.hpp"

namespace rpc {
namespace {

using namespace kit::pyops;

constexpr kit::Signature kResolveTarget{"module_name, qualname"};

py::object resolve_target(kit::Call& c) {
    auto [module_name, qualname] = kit::args<kResolveTarget, "module_name", "qualname">(c);
    py::object import_module = kit::import("importlib").attr("import_module");
    py::object obj = import_module(module_name);
    // qualname.split("."): each part an attribute of the previous object
    py::object parts = qualname.attr("split")(".");
    for (py::handle part : parts) obj = get_attr(obj, part);
    // A decorator object keeps the function in `func`; a bound, static or class method in
    // `__func__`.
    if (py::object f = find_attr(obj, "func")) obj = std::move(f);
    if (py::object f = find_attr(obj, "__func__")) obj = std::move(f);
    return obj;
}

const kit::Member kFunctions[] = {{"_resolve_cpu_bound_target", kResolveTarget, resolve_target}};

void define(py::module_& m) { kit::define_functions(m, kFunctions, this_module); }

}  // namespace

KIT_PIECE(rpc::items(), "_resolve_cpu_bound_target", define);

}  // namespace rpc
