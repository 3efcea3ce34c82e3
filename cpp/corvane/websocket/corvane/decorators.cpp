// The registry PLUGINS, the mark decorators, corvane_func and the descriptor class corvane_method.
#include "boot.hpp"

namespace boot {
namespace {

py::object set_mark(py::handle func, const char* mark, py::handle value) {
    set_attr(func, mark, value);
    return borrow(func.ptr());
}

py::object cpu_bound(kit::Call& c) { return set_mark(c[0], "_cpu_bound", Py_True); }
py::object corvane_public(kit::Call& c) { return set_mark(c[0], "_corvane_public", Py_True); }

// The decorator that corvane_timeout returns; its capture is the seconds value, kept as given.
py::object timeout_decorator(kit::Call& c) { return set_mark(c[0], "_rpc_timeout", c.capture); }

py::object corvane_timeout(kit::Call& c) {
    return kit::function("decorator", "func", timeout_decorator,
                         kit::with_doc(fn_opts("corvane_timeout.<locals>.decorator", c.arg(0)),
                                       "Mark `func` with the call timeout and return it."));
}

// The two debug lines written whenever a function is recorded or a method object is made.
void log_names(py::handle func) {
    root_debug(func.attr("__qualname__"));
    root_debug(func.attr("__name__"));
}

// Enter `func` in PLUGINS under its qualified name (after both debug lines).
void record(py::handle func) {
    log_names(func);
    py::object key = func.attr("__qualname__");
    py::object plugins = module().attr("PLUGINS");
    set_item(plugins, key, func);
}

py::object corvane_func(kit::Call& c) {
    record(c[0]);
    return c.arg(0);
}

// corvane_method.__init__(self, func)
py::object method_init(kit::Call& c) {
    py::setattr(c[0], "func", c[1]);
    py::setattr(c[0], "__doc__", py::getattr(c[1], "__doc__", py::none()));  // help() shows the method's
    record(c[1]);
    return py::none();
}

// corvane_method.__get__(self, obj, type=None): a new object over the binding of func; the
// registry keeps the function as decorated.
py::object method_get(kit::Call& c) {
    py::object bound = c[0].attr("func").attr("__get__")(c[1], c[2]);
    py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(c[0]));
    py::object fresh = cls.attr("__new__")(cls);
    py::setattr(fresh, "func", bound);
    py::setattr(fresh, "__doc__", py::getattr(bound, "__doc__", py::none()));
    log_names(bound);
    return fresh;
}

// corvane_method.__call__(self, *args, **kwargs)
py::object method_call(kit::Call& c) {
    return call_star(c[0].attr("func"), c[1], c[2]);
}

}  // namespace

void define_decorators(py::module_& m) {
    m.attr("PLUGINS") = py::dict();
    m.attr("cpu_bound") = kit::function("cpu_bound", "func", cpu_bound, kit::with_doc(fn_opts(),
        "Decorator: run calls of this RPC method in the shared process pool.\n\n"
        "The method must be a module-level def or a plain method of a module-level class, so that a\n"
        "worker process can find it by module and qualified name; otherwise it runs on the thread\n"
        "pool. Returns `func` itself, marked."));
    m.attr("corvane_public") = kit::function("corvane_public", "func", corvane_public, kit::with_doc(fn_opts(),
        "Decorator: exempt this RPC method from the login requirement of\n"
        "corvane_class(require_auth=True). Returns `func` itself, marked."));
    m.attr("corvane_timeout") = kit::function("corvane_timeout", "seconds", corvane_timeout, kit::with_doc(fn_opts(),
        "Decorator factory: limit each call of this RPC method to `seconds`; a call that takes\n"
        "longer is answered with a timeout error.\n\n"
        ":param seconds: the limit, kept as given\n"
        ":return: the decorator, which marks the function and returns it"));
    m.attr("corvane_func") = kit::function("corvane_func", "func", corvane_func, kit::with_doc(fn_opts(),
        "Decorator: record `func` for registration by its qualified name (\"Class.name\"); the\n"
        "connection class named by the qualified name's first part registers it on every\n"
        "connection. Returns `func` unchanged."));

    kit::ClassBuilder cls(m, "corvane_method",
                          "Decorator for the RPC methods of a corvane_class: records the method for\n"
                          "registration under \"<Class>.<method>\" and binds like the function it wraps\n"
                          "(the function is its attribute `func`).");
    cls.method("__init__", "self, func", method_init);
    cls.method("__get__", "self, obj, type=None", method_get);
    cls.method("__call__", "self, *args, **kwargs", method_call);
    m.attr("corvane_method") = cls.build(py::make_tuple(kit::import("builtins").attr("object")));
}

}  // namespace boot
