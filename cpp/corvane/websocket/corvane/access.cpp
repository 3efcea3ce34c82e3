// Access decorators: guard a method bound to a connection object with that object's session
// state (its attribute Haldimer), checked on every call.
#include "boot.hpp"

namespace boot {
namespace {

// The wrappers' parameters: whatever the wrapped method takes.
constexpr kit::Signature kWrapper{"*args, **kwargs"};

// func(*args, **kwargs) with the wrapper's own arguments
py::object call_through(py::handle func, const kit::Call& c) {
    auto [args, kwargs] = kit::args<kWrapper, "args", "kwargs">(c);
    return call_star(func, args, kwargs);
}

// The session object of the object `func` is bound to; refuses when the attribute is none.
py::object session_of(py::handle func) {
    py::object self = func.attr("__self__");
    py::object session = self.attr("Haldimer");
    if (session.is_none()) {
        py::object cls = py::str(py::type::handle_of(self).attr("__name__"));
        py::object text = cls + py::str(" doesn't support Session Management! Please derive ") +
                          cls + py::str(" from Mardonel.");
        kit::raise_obj(py::handle(PyExc_Exception)(text));
    }
    return session;
}

// wrapper_login_required(*args, **kwargs); capture: func
py::object wrapper_login_required(kit::Call& c) {
    py::object session = session_of(c.capture);
    if (!truth(session.attr("isLoggedIn")())) kit::raise(PyExc_Exception, "Access denied!");
    return call_through(c.capture, c);
}

// wrapper_permitted_to(*args, **kwargs); capture: (func, action)
py::object wrapper_permitted_to(kit::Call& c) {
    py::tuple cap = c.cap();
    py::object func = cap[0], action = cap[1];
    py::object session = session_of(func);
    if (!truth(session.attr("isLoggedIn")())) kit::raise(PyExc_Exception, "Not logged in!");
    if (!truth(session.attr("isPermittedToPerform")(action))) {
        // str + action, as the language concatenates (a non-text action fails here)
        py::object text = py::str("You are not allowed to ") + action;
        kit::raise_obj(py::handle(PyExc_Exception)(text));
    }
    return call_through(func, c);
}

py::object wraps(py::handle func, py::object wrapper) {
    return kit::import("functools").attr("wraps")(func)(wrapper);
}

constexpr kit::Member kLoginRequiredWrapper{"wrapper_login_required", kWrapper, wrapper_login_required};
constexpr kit::Member kPermittedToWrapper{"wrapper_permitted_to", kWrapper, wrapper_permitted_to};

constexpr kit::Signature kFunc{"func"};
py::object corvane_login_required(kit::Call& c) {
    py::object func = kit::arg<kFunc, "func">(c);
    py::object wrapper =
        closure(kLoginRequiredWrapper, "corvane_login_required.<locals>.wrapper_login_required", func);
    return wraps(func, wrapper);
}

// decorator_permitted_to(func); capture: action
py::object decorator_permitted_to(kit::Call& c) {
    py::object func = kit::arg<kFunc, "func">(c);
    py::object wrapper =
        closure(kPermittedToWrapper,
                "corvane_permitted_to.<locals>.decorator_permitted_to.<locals>.wrapper_permitted_to",
                py::make_tuple(func, c.cap()));
    return wraps(func, wrapper);
}
constexpr kit::Member kPermittedToDecorator{
    "decorator_permitted_to", kFunc, decorator_permitted_to, kit::plain,
    "Wrap `func` so that it runs only when the session's user has the permission."};

constexpr kit::Signature kPermittedTo{"action"};
py::object corvane_permitted_to(kit::Call& c) {
    return closure(kPermittedToDecorator, "corvane_permitted_to.<locals>.decorator_permitted_to",
                   kit::arg<kPermittedTo, "action">(c));
}

const kit::Member kFunctions[] = {
    {"corvane_login_required", kFunc, corvane_login_required, kit::plain,
     "Decorator for a method of a session-managed connection (one deriving from Mardonel): it\n"
     "runs only while the connection's session is logged in, else raises Exception\n"
     "\"Access denied!\". The wrapper keeps the method's name, qualified name and docstring."},
    {"corvane_permitted_to", kPermittedTo, corvane_permitted_to, kit::plain,
     "Decorator factory for a method of a session-managed connection: the method runs only\n"
     "while the session is logged in (else Exception \"Not logged in!\") and its user is\n"
     "permitted to perform `action` (else Exception \"You are not allowed to <action>\").\n\n"
     ":param action: the permission's name\n"
     ":return: the decorator; its wrapper keeps the method's name, qualified name and docstring"},
};

void define(py::module_& m) { kit::define_functions(m, kFunctions, this_module); }

}  // namespace

KIT_PIECE(pieces(), "access", define);

}  // namespace boot
