// Module assembly and the helpers shared by the module's sources.
#include "boot.hpp"

namespace boot {
namespace {
PyObject* g_module = nullptr;  // owned, never released: functions may outlive a re-imported module
}

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }
void set_module(py::module_& m) { g_module = Py_NewRef(m.ptr()); }

void root_debug(py::handle msg) { kit::import("logging").attr("debug")(msg); }
void root_info(py::handle msg) { kit::import("logging").attr("info")(msg); }

kit::FnOpts fn_opts(const char* qualname, py::object capture) {
    kit::FnOpts o;
    o.qualname = qualname;
    o.module = kModuleName;
    o.capture = std::move(capture);
    return o;
}

}  // namespace boot

PYBIND11_MODULE(corvane, m) {
    using namespace boot;
    set_module(m);
    m.doc() = "RPC decorators, class decoration, server start and access decorators.";
    // What the module works with; a missing dependency fails the load.
    for (const char* dep : {"asyncio", "functools", "logging", "ssl", "autobahn.asyncio.websocket",
                            "autobahn.websocket.compress"})
        kit::import(dep);
    define_decorators(m);
    define_class_decoration(m);
    define_server(m);
    define_access(m);
}
