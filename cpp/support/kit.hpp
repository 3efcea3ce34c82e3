// The corvane kit: what every extension module of the package builds on.
//
//  * native functions (kit::function) that Python code can introspect, bind, decorate and pickle
//    exactly like functions written in Python;
//  * C++20 coroutines (kit::Coro) that asyncio runs as coroutines;
//  * classes on Python bases (kit::ClassBuilder);
//  * error and logging helpers;
//  * small Python-protocol helpers over the C API (pyops.hpp, included here).
//
// Beside it, for writing a module: module_state.hpp (the module's state object, its one rule for
// reading a global, logging, exception reports, import_from, the lock guard, KIT_CAUGHT),
// members.hpp (member tables and assemblies), args.hpp (reading arguments by name),
// side_table.hpp (private state kept beside a connection) and compression.hpp (the
// permessage-deflate methods of WebSocket server factories).
//
// Rules for code built on the kit:
//  * never keep a `static pybind11::object`: its destructor would run after the interpreter is
//    gone. Keep module state in the module, or in a deliberately leaked reference (kit::leak).
//  * hold the GIL whenever Python objects are touched; release it around blocking native work.
//  * catch the Exception family only (kit::is_exception) where Python code would write
//    `except Exception`; cancellation, KeyboardInterrupt and SystemExit must pass.
#pragma once

#include <pybind11/pybind11.h>

#include "pyops.hpp"

#include <cxxabi.h>

#include <coroutine>
#include <exception>
#include <string>
#include <utility>

namespace kit {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Native functions
// ---------------------------------------------------------------------------------------------

// The arguments of one call, bound to the parameters of the function's signature in the order
// of its code object: positional parameters, then the `*args` tuple (when the signature has
// one), then keyword-only parameters, then the `**kwargs` dict (when it has one). Defaults are
// already filled in. Handles are borrowed for the duration of the call: a coroutine body must
// take what it keeps as `py::object` by value.
struct Call {
    PyObject* const* args;
    Py_ssize_t nargs;
    PyObject* fn;       // the native function object itself
    PyObject* capture;  // the function's capture object (None when it has none)

    py::handle operator[](Py_ssize_t i) const { return args[i]; }
    py::object arg(Py_ssize_t i) const { return py::reinterpret_borrow<py::object>(args[i]); }
    py::object cap() const { return py::reinterpret_borrow<py::object>(capture); }
};

using Impl = py::object (*)(Call&);

struct FnOpts {
    const char* qualname = nullptr;  // defaults to the name
    const char* module = nullptr;    // defaults to none
    const char* doc = nullptr;       // defaults to none
    bool coroutine = false;          // __code__ carries CO_COROUTINE (the impl returns a Coro)
    py::object capture{};            // handed to the impl as Call::capture
};

// The same options with a docstring (the function's `__doc__`).
inline FnOpts with_doc(FnOpts opts, const char* doc) {
    opts.doc = doc;
    return opts;
}

// Build a native function. `params` is a Python parameter list, e.g.
// "self, funcName, func, cpu_bound=False, requires_auth=False, timeout=None" or
// "*args, **kwargs". It is compiled once into a real code object (`__code__`) with its
// `__defaults__`, `__kwdefaults__` and `__annotations__`; defaults are evaluated with the
// builtins only. Calls bind arguments as CPython 3.11 does, with its TypeError texts.
py::object function(const char* name, const char* params, Impl impl, const FnOpts& opts = {});

// True when `obj` is a native function of the kit.
bool is_function(py::handle obj);

namespace detail {
// new references to a native function's __name__, __qualname__ and __code__
void function_names(PyObject* fn, PyObject** name, PyObject** qualname, PyObject** code);
}

// ---------------------------------------------------------------------------------------------
// Coroutines
// ---------------------------------------------------------------------------------------------
//
// A coroutine body is a C++20 coroutine returning kit::Coro:
//
//     kit::Coro body(py::object self, py::object x) {
//         py::object r = co_await some_python_awaitable;   // any object with __await__
//         co_return r;
//     }
//     py::object impl(kit::Call& c) { return body(c.arg(0), c.arg(1)).py(c); }
//
// Nothing of the body runs before asyncio (or whoever drives it) first sends into it. A Python
// exception raised at a `co_await` (CancelledError included) is thrown into the body as
// `py::error_already_set`; the body may catch it exactly where a Python coroutine could.
// `close()` (and collection of an unfinished coroutine) throws GeneratorExit at the pending
// `co_await`, as Python does.
//
// Awaited clean-up: C++ forbids `co_await` inside a `catch` block. Keep the exception, leave
// the block, await, then rethrow:
//
//     std::exception_ptr failed;
//     try { co_await work; } catch (...) { failed = std::current_exception(); }
//     co_await cleanup();
//     if (failed) std::rethrow_exception(failed);
//
// The body's parameters must be owning values (`py::object`, std::string, ...), never borrowed
// handles or references: the frame outlives the call that created it.
//
// A body may also `co_await` another body directly (`py::object r = co_await other(self, x);`):
// the inner body then runs as part of the outer one, as `await` of a coroutine runs it in Python
// (it starts at the await, values and exceptions pass through it to and from the event loop, its
// result or exception comes out of the await), without a Python coroutine object of its own. Use
// it where Python code would `await self.method(...)` and the method is found to be the class's
// own native coroutine (kit::MethodLookup).

class Coro {
public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    // Awaiting a Python awaitable: the promise drives its __await__ iterator.
    struct PyAwait {
        promise_type* p;
        py::object awaitable;
        bool await_ready() const noexcept { return false; }
        bool await_suspend(handle_type) noexcept;
        py::object await_resume();
    };

    // Awaiting another body: it runs now, as the innermost frame of the same Python coroutine.
    struct BodyAwait {
        promise_type* p;  // the awaiting frame
        handle_type body; // owned: the awaited body's frame
        BodyAwait(promise_type* awaiting, handle_type h) : p(awaiting), body(h) {}
        BodyAwait(BodyAwait&& o) noexcept : p(o.p), body(std::exchange(o.body, {})) {}
        BodyAwait(const BodyAwait&) = delete;
        ~BodyAwait() { if (body) body.destroy(); }
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(handle_type) noexcept;
        py::object await_resume();
    };

    // The end of a body: an inner body hands control back to the frame that awaits it.
    struct FinalAwait {
        bool await_ready() const noexcept { return false; }
        std::coroutine_handle<> await_suspend(handle_type h) noexcept;
        void await_resume() const noexcept {}
    };

    struct promise_type {
        // set while the body is suspended at a co_await of a Python awaitable
        PyObject* iter = nullptr;      // owned: the awaited object's __await__ iterator
        PyObject* awaitable = nullptr; // owned: what was awaited (for cr_await)
        bool fresh_iter = false;       // iterator not yet sent to
        // the outcome of the awaited iterator, read by await_resume
        PyObject* resume_value = nullptr;  // owned
        bool resume_error = false;         // a Python error is pending in resume_* below
        PyObject* resume_exc = nullptr;    // owned exception instance
        // the outcome of the body
        PyObject* result = nullptr;        // owned
        std::exception_ptr error;
        // bodies awaited by bodies: the awaiting frame and the outermost one (both null on the
        // outermost frame, which keeps the innermost running or suspended frame in `inner`,
        // null while that is itself)
        promise_type* outer = nullptr;
        promise_type* root = nullptr;
        promise_type* inner = nullptr;

        Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        FinalAwait final_suspend() noexcept { return {}; }
        void return_value(py::object v) { result = v.release().ptr(); }
        void unhandled_exception() { error = std::current_exception(); }

        PyAwait await_transform(py::handle obj) { return PyAwait{this, py::reinterpret_borrow<py::object>(obj)}; }
        BodyAwait await_transform(Coro&& body) { return BodyAwait(this, std::exchange(body.h_, {})); }

        // the innermost frame (this one when nothing is awaited inside it); call on the outermost
        promise_type& innermost() { return inner ? *inner : *this; }

        // Frames come from a free list of recently released ones (every frame is made and
        // released with the GIL held, which guards the list).
        static void* operator new(std::size_t size);
        static void operator delete(void* frame, std::size_t size) noexcept;

        ~promise_type();
    };

    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro(const Coro&) = delete;
    ~Coro() { if (h_) h_.destroy(); }

    // Wrap into the Python coroutine object (named after the calling native function).
    py::object py(const Call& c) &&;
    py::object py(const char* name, const char* qualname) &&;

private:
    explicit Coro(handle_type h) : h_(h) {}
    handle_type h_;
};

// ---------------------------------------------------------------------------------------------
// Classes on Python bases
// ---------------------------------------------------------------------------------------------

// A method of a class built here, remembered at definition so that a call site can tell whether
// `self.<name>` still finds it (see MethodLookup).
struct OwnMethod {
    PyObject* name = nullptr;  // interned, never released
    PyObject* fn = nullptr;    // the function object; a reference never released
};

class ClassBuilder {
public:
    ClassBuilder(py::module_ module, const char* name, const char* doc = nullptr);
    // A method: its qualname is "<Class>.<name>", its module the module's name.
    ClassBuilder& method(const char* name, const char* params, Impl impl, bool coroutine = false,
                         const char* doc = nullptr);
    ClassBuilder& attr(const char* name, py::object value);
    py::dict& ns() { return ns_; }
    // The method `name` defined above, for MethodLookup (kept for the life of the process).
    OwnMethod own(const char* name);
    std::string qualname(const char* member) const { return name_ + "." + member; }
    // Calls the metaclass of `bases` (type(name, bases, namespace)).
    py::object build(py::tuple bases);

private:
    py::module_ module_;
    std::string name_;
    py::dict ns_;
};

// `self.<name>` looked up as a method call looks it up when the call runs: an attribute of the
// instance, an override in a subclass or the class's own function, whatever the object's type
// says. When it finds the class's own native function the caller may run that function's C++
// body itself (for a coroutine, `co_await body(...)` without a Python coroutine object); the
// outcome is the same, as the body is what the call would run.
class MethodLookup {
public:
    MethodLookup(py::handle self, const OwnMethod& m) : self_(self) {
        PyObject* found = nullptr;
        unbound_ = _PyObject_GetMethod(self.ptr(), m.name, &found) == 1;
        if (!found) fail();
        meth_ = py::reinterpret_steal<py::object>(found);
        own_ = unbound_ && found == m.fn;
    }
    // The lookup found the class's own function.
    bool own() const { return own_; }
    // Call what the lookup found (`self` goes first when it is a function of the class). With
    // `kwnames`, the last len(kwnames) arguments are passed by those keywords. At most six.
    py::object call(std::initializer_list<py::handle> args = {}, PyObject* kwnames = nullptr) const {
        PyObject* stack[8];
        size_t n = 1;
        stack[n++] = self_.ptr();
        for (py::handle a : args) stack[n++] = a.ptr();
        size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
        PyObject* const* start = unbound_ ? stack + 1 : stack + 2;
        size_t nargs = (unbound_ ? n - 1 : n - 2) - nkw;
        return steal(PyObject_Vectorcall(meth_.ptr(), start, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    }

private:
    py::handle self_;
    py::object meth_;
    bool unbound_;
    bool own_;
};

// A module-level function that pickles by reference (a C function whose __self__ is the
// module): for entry points that travel to process-pool workers.
void add_picklable(py::module_ module, PyMethodDef* def);

// ---------------------------------------------------------------------------------------------
// Errors and logging
// ---------------------------------------------------------------------------------------------

// Raise `type(msg)` as a C++ exception carrying the Python error.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// Raise `exc from cause`.
[[noreturn]] void raise_from(py::handle exc, py::handle cause);
// Raise an exception instance (or class) as it is.
[[noreturn]] void raise_obj(py::handle exc);

// The exception instance of a caught Python error, with the traceback of the error attached, as
// `except ... as e` gives it (the error's traceback holds any the instance carried before).
inline py::object exc_value(const py::error_already_set& e) {
    py::object v = e.value();
    if (e.trace() && PyExceptionInstance_Check(v.ptr())) PyException_SetTraceback(v.ptr(), e.trace().ptr());
    return v;
}
// True when the error belongs to the `Exception` family (not cancellation, interrupts, exit).
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }
// str(exc)
std::string exc_text(py::handle exc);
// "".join(traceback.format_exception(exc))
std::string format_exc(py::handle exc);

// Turn any C++ exception caught in a handler into the Python exception it stands for (a
// py::error_already_set keeps its Python error; std exceptions become RuntimeError and so on).
py::object exception_object(std::exception_ptr e);

// Inside a catch block: the exception being handled when it belongs to the `Exception` family
// (as an exception instance, with its traceback); anything else (cancellation, interrupts,
// exit) is rethrown, and so is the forced unwinding that ends a thread (pthread_exit, or the
// interpreter ending a thread that asks for the GIL while it finalises).
// `catch (...) { failure = kit::caught_exception(); }` is `except Exception`.
inline py::object caught_exception() {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        return exc_value(e);
    } catch (...) {
        py::object failure = exception_object(std::current_exception());
        if (!PyObject_IsInstance(failure.ptr(), PyExc_Exception)) throw;
        return failure;
    }
}

// While an object of this class lives, `exc` is the exception being handled, as inside an
// `except` block of Python code: sys.exc_info(), sys.exception(), traceback.format_exc() and
// logging's exc_info=True see it. The previously handled exception is restored at the end.
//
//     catch (...) { failure = kit::caught_exception(); }
//     ...
//     { kit::Handling h(failure); tindrel_print(); }
class Handling {
public:
    explicit Handling(py::handle exc) : prev_(PyErr_GetHandledException()) { PyErr_SetHandledException(exc.ptr()); }
    ~Handling() {
        PyErr_SetHandledException(prev_);
        Py_XDECREF(prev_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* prev_;
};

// logging.getLogger(name)
py::object get_logger(const char* name);
bool is_enabled(py::handle logger, int level);
void log(py::handle logger, int level, const std::string& msg);
// logger.error(msg, exc_info=exc): the record carries the exception's traceback
void log_exc(py::handle logger, const std::string& msg, py::handle exc);

// Debug text is built only when debug is enabled: pass a callable returning the text.
template <class F>
inline void debug(py::handle logger, F&& make_text) {
    if (is_enabled(logger, 10)) log(logger, 10, make_text());
}

// A reference that is never released: module-lifetime state that must not be destroyed after
// the interpreter.
inline PyObject* leak(py::object o) { return o.release().ptr(); }

// import a module (cached by the interpreter in sys.modules)
inline py::module_ import(const char* name) { return py::module_::import(name); }

}  // namespace kit
