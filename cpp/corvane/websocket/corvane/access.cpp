// Access decorators: guard a method bound to a connection object with that object's session
// state (its attribute Haldimer), checked on every call.
#include "boot.hpp"

namespace boot {
namespace {

// The wrappers' parameters: whatever the wrapped method takes.
constexpr kit::Signature kWrapper{"*args, **kwargs"};

// func(*args, **kwargs) with the wrapper's own arguments
py::object call_through(py::handle func, const kit::Call& c) {
    // The wrapper's own *args tuple and **kwargs dict go on unchanged, so the wrapped bound method
    // gets exactly the arguments the wrapper was called with. Argument errors therefore come only
    // from the wrapped method, after the session checks have passed.
    auto [args, kwargs] = kit::args<kWrapper, "args", "kwargs">(c);
    return call_star(func, args, kwargs);
}

// The session object of the object `func` is bound to; refuses when the attribute is none.
py::object session_of(py::handle func) {
    // The session is looked up again on every call, not when the method is wrapped. A Haldimer set
    // or replaced on the object after wrapping takes effect on the next call.
    py::object self = func.attr("__self__");
    py::object session = self.attr("Haldimer");
    // Only None is refused here. An object with no Haldimer attribute at all raises AttributeError
    // from the lookup above instead.
    if (session.is_none()) {
        // Example: for an object of class Desk the message reads "Desk doesn't support Session
        // Management! Please derive Desk from Mardonel."
        py::object cls = py::str(py::type::handle_of(self).attr("__name__"));
        py::object text = cls + py::str(" doesn't support Session Management! Please derive ") +
                          cls + py::str(" from Mardonel.");
        // This and both access refusals raise the plain Exception class, so a caller can tell them
        // apart only by the message.
        kit::raise_obj(py::handle(PyExc_Exception)(text));
    }
    return session;
}

// wrapper_login_required(*args, **kwargs); capture: func
py::object wrapper_login_required(kit::Call& c) {
    py::object session = session_of(c.capture);
    // isLoggedIn is called on every invocation and judged by truthiness, so any falsy result
    // (None, 0, an empty value) refuses the call and the wrapped method never runs.
    if (!truth(session.attr("isLoggedIn")())) kit::raise(PyExc_Exception, "Access denied!");
    return call_through(c.capture, c);
}

// wrapper_permitted_to(*args, **kwargs); capture: (func, action)
py::object wrapper_permitted_to(kit::Call& c) {
    // The capture is the pair (func, action) built by decorator_permitted_to, so each decorated
    // method carries its own action.
    py::tuple cap = c.cap();
    py::object func = cap[0], action = cap[1];
    py::object session = session_of(func);
    // Login is checked first: a session that is not logged in gets "Not logged in!" and
    // isPermittedToPerform is never asked.
    if (!truth(session.attr("isLoggedIn")())) kit::raise(PyExc_Exception, "Not logged in!");
    if (!truth(session.attr("isPermittedToPerform")(action))) {
        // str + action, as the language concatenates (a non-text action fails here)
        py::object text = py::str("You are not allowed to ") + action;
        kit::raise_obj(py::handle(PyExc_Exception)(text));
    }
    return call_through(func, c);
}

// functools.wraps copies the method's name, qualified name, docstring and __wrapped__ onto the
// native wrapper and returns that same wrapper.
py::object wraps(py::handle func, py::object wrapper) {
    return kit::import("functools").attr("wraps")(func)(wrapper);
}

constexpr kit::Member kLoginRequiredWrapper{"wrapper_login_required", kWrapper, wrapper_login_required};
constexpr kit::Member kPermittedToWrapper{"wrapper_permitted_to", kWrapper, wrapper_permitted_to};

constexpr kit::Signature kFunc{"func"};
py::object corvane_login_required(kit::Call& c) {
    py::object func = kit::arg<kFunc, "func">(c);
    // The capture is func itself rather than a tuple, which is why wrapper_login_required uses
    // c.capture directly.
    py::object wrapper =
        closure(kLoginRequiredWrapper, "corvane_login_required.<locals>.wrapper_login_required", func);
    return wraps(func, wrapper);
}

// decorator_permitted_to(func); capture: action
py::object decorator_permitted_to(kit::Call& c) {
    py::object func = kit::arg<kFunc, "func">(c);
    // The captured action is paired with func so that the inner wrapper gets both from a single
    // capture.
    py::object wrapper =
        closure(kPermittedToWrapper,
                "corvane_permitted_to.<locals>.decorator_permitted_to.<locals>.wrapper_permitted_to",
                py::make_tuple(func, c.cap()));
    return wraps(func, wrapper);
}
constexpr kit::Member kPermittedToDecorator{
    "decorator_permitted_to", kFunc, decorator_permitted_to, kit::plain,
    "Wrap `func`, a method bound to a connection object, so that it runs only when that\n"
    "connection's session is logged in and its user has the permission."};

constexpr kit::Signature kPermittedTo{"action"};
// Only the decorator closure is built here; no session is touched until a wrapper runs. A non-text
// action fails only when a call is refused, while the message is built.
py::object corvane_permitted_to(kit::Call& c) {
    return closure(kPermittedToDecorator, "corvane_permitted_to.<locals>.decorator_permitted_to",
                   kit::arg<kPermittedTo, "action">(c));
}

// Both work on bound methods only: the session is found through the method's __self__.
const kit::Member kFunctions[] = {
    {"corvane_login_required", kFunc, corvane_login_required, kit::plain,
     "Decorator for a method bound to a session-managed connection (one deriving from Mardonel):\n"
     "the method runs only while that connection's session is logged in, else the call raises\n"
     "Exception \"Access denied!\". The wrapper keeps the method's name, qualified name and\n"
     "docstring.\n\n"
     "It finds the session through the bound method's __self__, so it takes bound methods only.\n"
     "Written above a method in a class body it gets a plain function, and every call fails\n"
     "with AttributeError \"'function' object has no attribute '__self__'\". Wrap the bound\n"
     "method in the connection's constructor and register the wrapper yourself, for a plain\n"
     "method not marked @corvane_method (that registration would replace this one):\n\n"
     "    def __init__(self):\n"
     "        super().__init__()\n"
     "        self.registerPythonFunctionForRPC(\"Desk.statement\",\n"
     "                                          corvane_login_required(self.statement))\n\n"
     "The wrapper is a plain function: a coroutine method wrapped would run on the thread pool\n"
     "and its coroutine would never be awaited."},
    {"corvane_permitted_to", kPermittedTo, corvane_permitted_to, kit::plain,
     "Decorator factory for a method bound to a session-managed connection: the method runs only\n"
     "while that connection's session is logged in (else Exception \"Not logged in!\") and its\n"
     "user is permitted to perform `action` (else Exception \"You are not allowed to <action>\").\n\n"
     "Like corvane_login_required it takes bound methods only (in a class body every call fails\n"
     "with AttributeError \"'function' object has no attribute '__self__'\"): wrap the bound\n"
     "method in the connection's constructor and register the wrapper yourself:\n\n"
     "    self.registerPythonFunctionForRPC(\"Desk.transfer\",\n"
     "                                      corvane_permitted_to(\"transfer\")(self.transfer))\n\n"
     ":param action: the permission's name\n"
     ":return: the decorator; its wrapper keeps the method's name, qualified name and docstring"},
};

// Only the two factories become module attributes; the decorator and the wrappers are made anew
// for each use by closure.
void define(py::module_& m) { kit::define_functions(m, kFunctions, this_module); }

}  // namespace

KIT_PIECE(pieces(), "access", define);

}  // namespace boot
