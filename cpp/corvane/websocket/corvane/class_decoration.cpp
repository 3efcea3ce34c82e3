// corvane_class: the constructor wrapper that registers a class's recorded functions on every
// new connection object, and the run / run_ssl methods.
#include "boot.hpp"

namespace boot {
namespace {
using namespace pybind11::literals;

// The constructor wrapper, self, *args, **kws. Capture: (decorated class, require_auth, kept
// constructor).
constexpr kit::Signature kWrappedInit{"self, *args, **kws"};
py::object wrapped_init(kit::Call& c) {
    py::tuple cap = c.cap();
    py::object cls = cap[0], require_auth = cap[1], kept = cap[2];
    auto [self, given_args, given_kws] = kit::args<kWrappedInit, "self", "args", "kws">(c);
    // These are converted to a tuple and a dict so they can be unpacked into kept below.
    py::tuple args = given_args;
    py::dict kws = given_kws;

    // The constructor after the decorated class in the object's order, then the kept one.
    kit::import("builtins").attr("super")(cls, self).attr("__init__")();
    // super().__init__() gets no arguments: the caller's arguments reach only kept, the class's
    // own constructor as it was before decoration.
    kept(self, *args, **kws);

    py::object plugins = this_module.global("PLUGINS");
    py::object name = cls.attr("__name__");
    py::object logging = kit::import("logging");
    py::str dot(".");
    py::str line("%s %s %s");
    py::object none_false = py::bool_(false);
    // Iterating the dict itself: a registry changed meanwhile stops the walk with Python's error.
    for (py::handle key : plugins) {
        // Example: the key "Desk.statement" splits to "Desk" and matches only a class whose
        // __name__ is "Desk". A nested qualname such as "Outer.Desk.m" is not taken by Desk.
        py::object first = key.attr("split")(dot)[py::int_(0)];
        if (!first.equal(name)) continue;
        py::object value = plugins[key];
        logging.attr("debug")(line, key, value, py::type::handle_of(value));
        // value.__get__(self) binds the recorded function to this connection, so each connection
        // registers its own bound method.
        py::object bound = value.attr("__get__")(self);
        py::object cpu = get_attr_or(value, "_cpu_bound", none_false);
        py::object requires_auth = require_auth;
        // Worked cases: with require_auth true, a method marked _corvane_public is registered with
        // requires_auth False and an unmarked one with True. With require_auth false, the value
        // passes through unchanged whatever the mark.
        if (truth(require_auth))
            requires_auth = py::bool_(!truth(get_attr_or(value, "_corvane_public", none_false)));
        self.attr("registerPythonFunctionForRPC")(key, bound, "cpu_bound"_a = cpu,
                                                  "requires_auth"_a = requires_auth);
    }
    return py::none();
}

constexpr kit::Member kWrappedInitMember{"__init__", kWrappedInit, wrapped_init};

constexpr kit::Signature kCorvaneClass{"original_class=None, *, require_auth=False"};
py::object corvane_class(kit::Call& c) {
    auto [cls, require_auth] = kit::args<kCorvaneClass, "original_class", "require_auth">(c);
    // Written as @corvane_class(require_auth=True) there is no class yet. The partial of the
    // module's current corvane_class fixes require_auth and is then applied to the class.
    if (cls.is_none())
        return kit::import("functools").attr("partial")(this_module.global("corvane_class"),
                                                        "require_auth"_a = require_auth);
    root_debug(cls.attr("__name__"));
    // The existing __init__ is read before the setattr below replaces it, so wrapped_init can
    // still call the class's own constructor.
    py::object kept = cls.attr("__init__");
    py::object init =
        closure(kWrappedInitMember, "corvane_class.<locals>.__init__", py::make_tuple(cls, require_auth, kept));
    py::setattr(cls, "__init__", init);
    // run and run_ssl are made for this cls, so each decorated class serves itself.
    py::setattr(cls, "run", make_run(cls));
    py::setattr(cls, "run_ssl", make_run_ssl(cls));
    return cls;
}

const kit::Member kFunctions[] = {
    {"corvane_class", kCorvaneClass, corvane_class, kit::plain,
     "Class decorator for a connection class (a WebSocketRPCServerProtocol subclass).\n\n"
     "Its constructor then registers, on every new connection, the class's recorded RPC methods\n"
     "(corvane_method, corvane_func) under \"<Class>.<method>\"; the class gains run() and\n"
     "run_ssl() to start a server. Usable as @corvane_class or @corvane_class(require_auth=True).\n\n"
     ":param require_auth: every registered method requires a logged-in session, except those\n"
     "    marked corvane_public\n"
     ":return: the class itself (or, without a class, the decorator)"},
};

void define(py::module_& m) { kit::define_functions(m, kFunctions, this_module); }

}  // namespace

KIT_PIECE(pieces(), "class_decoration", define);

}  // namespace boot
