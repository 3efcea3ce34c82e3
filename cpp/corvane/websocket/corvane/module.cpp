// Module assembly and the helpers shared by the module's sources.
#include "boot.hpp"

namespace boot {

kit::Assembly<PieceFn>& pieces() {
    static kit::Assembly<PieceFn> assembly{"corvane.websocket.corvane"};
    return assembly;
}

void root_debug(py::handle msg) { kit::import("logging").attr("debug")(msg); }
void root_info(py::handle msg) { kit::import("logging").attr("info")(msg); }

py::object closure(const kit::Member& member, const char* qualname, py::object capture) {
    kit::FnOpts o;
    o.qualname = qualname;
    o.module = this_module.name();
    o.doc = member.doc;
    o.coroutine = kit::has(member.flags, kit::coroutine);
    o.capture = std::move(capture);
    return kit::function(member.name, member.params, member.impl, o);
}

namespace {
// The pieces in the order their items appear in the module.
constexpr const char* kOrder[] = {
    "decorators",        // PLUGINS, marks, corvane_timeout, corvane_func, corvane_method
    "class_decoration",  // corvane_class
    "server",            // accept, accept_offer, SafariEnabledServerFactory
    "access",            // corvane_login_required, corvane_permitted_to
};
}  // namespace

}  // namespace boot

PYBIND11_MODULE(corvane, m) {
    using namespace boot;
    this_module.set(m);
    m.doc() = "RPC decorators, class decoration, server start and access decorators.";
    // What the module works with; a missing dependency fails the load.
    for (const char* dep : {"asyncio", "functools", "logging", "ssl", "autobahn.asyncio.websocket",
                            "autobahn.websocket.compress"})
        kit::import(dep);
    pieces().assemble(kOrder, m);
}
