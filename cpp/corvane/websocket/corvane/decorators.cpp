// The registry PLUGINS, the mark decorators, corvane_func and the descriptor class corvane_method.
#include "boot.hpp"

namespace boot {
namespace {

// The mark is set on func itself and the same object is returned, so several mark decorators
// stacked on one def all mark one function.
py::object set_mark(py::handle func, const char* mark, py::handle value) {
    set_attr(func, mark, value);
    return borrow(func.ptr());
}

constexpr kit::Signature kFunc{"func"};

// wrapped_init reads these marks with a default of False, so an unmarked function counts as
// neither cpu-bound nor public.
py::object cpu_bound(kit::Call& c) { return set_mark(kit::arg<kFunc, "func">(c), "_cpu_bound", Py_True); }
py::object corvane_public(kit::Call& c) { return set_mark(kit::arg<kFunc, "func">(c), "_corvane_public", Py_True); }

// The decorator that corvane_timeout returns; its capture is the seconds value, kept as given.
py::object timeout_decorator(kit::Call& c) { return set_mark(kit::arg<kFunc, "func">(c), "_rpc_timeout", c.capture); }

constexpr kit::Member kTimeoutDecorator{"decorator", kFunc, timeout_decorator, kit::plain,
                                        "Mark `func` with the call timeout and return it."};

constexpr kit::Signature kTimeout{"seconds"};
// Each call makes a new closure holding seconds unchecked: corvane_timeout(5)(f) sets
// f._rpc_timeout = 5 and returns f.
py::object corvane_timeout(kit::Call& c) {
    return closure(kTimeoutDecorator, "corvane_timeout.<locals>.decorator", kit::arg<kTimeout, "seconds">(c));
}

// The two debug lines written whenever a function is recorded or a method object is made.
void log_names(py::handle func) {
    // Both names are read before anything is recorded, so an object lacking either attribute
    // raises before PLUGINS is touched.
    root_debug(func.attr("__qualname__"));
    root_debug(func.attr("__name__"));
}

// Enter `func` in PLUGINS under its qualified name (after both debug lines).
void record(py::handle func) {
    log_names(func);
    // The key is the whole qualified name, such as "Desk.statement". A later function with the
    // same qualified name replaces the earlier entry.
    py::object key = func.attr("__qualname__");
    set_item(this_module.global("PLUGINS"), key, func);
}

py::object corvane_func(kit::Call& c) {
    py::object func = kit::arg<kFunc, "func">(c);
    record(func);
    return func;
}

// corvane_method.__init__(self, func)
constexpr kit::Signature kMethodInit{"self, func"};
py::object method_init(kit::Call& c) {
    auto [self, func] = kit::args<kMethodInit, "self", "func">(c);
    // func is stored on the instance so that __get__ and __call__ can reach it.
    py::setattr(self, "func", func);
    py::setattr(self, "__doc__", py::getattr(func, "__doc__", py::none()));  // help() shows the method's
    // The raw function is recorded, not this object, and wrapped_init reads the marks from that
    // function. A mark decorator therefore counts only when it is applied before corvane_method,
    // that is, written below it.
    record(func);
    return py::none();
}

// corvane_method.__get__(self, obj, type=None): a new object over the binding of func; the
// registry keeps the function as decorated.
constexpr kit::Signature kMethodGet{"self, obj, type=None"};
py::object method_get(kit::Call& c) {
    auto [self, obj, type] = kit::args<kMethodGet, "self", "obj", "type">(c);
    // On the class, obj is None and this yields the function; on an instance it yields a bound
    // method.
    py::object bound = self.attr("func").attr("__get__")(obj, type);
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(self));
    // __new__ alone skips __init__, so the fresh object is not recorded again; only log_names
    // writes its two debug lines.
    py::object fresh = cls.attr("__new__")(cls);
    py::setattr(fresh, "func", bound);
    py::setattr(fresh, "__doc__", py::getattr(bound, "__doc__", py::none()));
    log_names(bound);
    return fresh;
}

// corvane_method.__call__(self, *args, **kwargs)
constexpr kit::Signature kMethodCall{"self, *args, **kwargs"};
py::object method_call(kit::Call& c) {
    auto [self, args, kwargs] = kit::args<kMethodCall, "self", "args", "kwargs">(c);
    return call_star(self.attr("func"), args, kwargs);
}

const kit::Member kFunctions[] = {
    {"cpu_bound", kFunc, cpu_bound, kit::plain,
     "Decorator: run calls of this RPC method in the shared process pool.\n\n"
     "The method must be a module-level def or a plain method of a module-level class, so that a\n"
     "worker process can find it by module and qualified name; otherwise it runs on the thread\n"
     "pool. Returns `func` itself, marked."},
    {"corvane_public", kFunc, corvane_public, kit::plain,
     "Decorator: exempt this RPC method from the login requirement of\n"
     "corvane_class(require_auth=True). Returns `func` itself, marked."},
    {"corvane_timeout", kTimeout, corvane_timeout, kit::plain,
     "Decorator factory: limit each call of this RPC method to `seconds`; a call that takes\n"
     "longer is answered with a timeout error.\n\n"
     ":param seconds: the limit, kept as given\n"
     ":return: the decorator, which marks the function and returns it"},
    {"corvane_func", kFunc, corvane_func, kit::plain,
     "Decorator: record `func` for registration by its qualified name (\"Class.name\"); the\n"
     "connection class named by the qualified name's first part registers it on every\n"
     "connection. Returns `func` unchanged."},
};

const kit::Member kMethodMembers[] = {
    {"__init__", kMethodInit, method_init},
    {"__get__", kMethodGet, method_get},
    {"__call__", kMethodCall, method_call},
};

void define(py::module_& m) {
    // PLUGINS starts empty each time this piece is defined, and every later corvane_func or
    // corvane_method adds to it.
    m.attr("PLUGINS") = py::dict();
    kit::define_functions(m, kFunctions, this_module);

    kit::ClassBuilder cls(m, "corvane_method",
                          "Decorator for the RPC methods of a corvane_class: records the method for\n"
                          "registration under \"<Class>.<method>\" and binds like the function it wraps\n"
                          "(the function is its attribute `func`).");
    kit::define_members(cls, kMethodMembers, this_module);
    // The class is built with object as its only base.
    m.attr("corvane_method") = cls.build(py::make_tuple(kit::import("builtins").attr("object")));
}

}  // namespace

KIT_PIECE(pieces(), "decorators", define);

}  // namespace boot
