// C++20 coroutines that asyncio runs as coroutines.
//
// The Python object (CoroObject) owns the coroutine frame. Driving it works like `yield from`:
// while the body is suspended at a `co_await` of a Python awaitable, values sent in go to that
// awaitable's iterator and what it yields goes out to whoever drives us (the event loop's task);
// when the iterator returns or raises, the body resumes with the value or the exception.
#include "kit.hpp"

#include <structmember.h>

namespace kit {
namespace {

// Python object that owns a coroutine frame. `h` is empty once the frame has been destroyed,
// whether finished, closed or dropped. `name` and `qualname` are owned strings, and `code` may be
// null. `started` is set at the first send, and `running` is true only while drive() is inside the
// body, which turns re-entry into an error.
struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;
    PyObject* name;
    PyObject* qualname;
    PyObject* code;
    PyObject* weakreflist;
    bool started;
    bool running;
};

// Declared ahead because awaitable_iter and Coro::py need the type before it is built.
PyTypeObject* coro_type();


// Takes over the caller's reference to `exc` and makes it the pending error. PyErr_Restore takes
// over the new type reference and the new traceback reference too, so nothing leaks.
void restore_exception(PyObject* exc /* stolen */) {
    PyObject* tb = PyException_GetTraceback(exc);
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), exc, tb);
}

// Empties `h` before destroying, so every caller can use `h` to test whether a frame is still
// there. Destroying runs ~promise_type, which drops any references the frame still holds.
void destroy_frame(CoroObject* c) {
    if (c->h) {
        auto h = c->h;
        c->h = {};
        h.destroy();
    }
}

// Drops the finished iterator and its awaitable before the body resumes, so the next await starts
// with empty slots and coro_traverse never sees a stale iterator.
void clear_iter(Coro::promise_type& p) {
    Py_CLEAR(p.iter);
    Py_CLEAR(p.awaitable);
}

// The frame suspended at an await of a Python awaitable (the innermost body of the chain).
Coro::promise_type& awaiting(CoroObject* c) { return c->h.promise().innermost(); }

// Resume the body with the outcome of the awaited iterator.
void resume_with(CoroObject* c, PySendResult r, PyObject* value /* owned or null */) {
    // Only the innermost body of a chain of nested bodies is suspended at a Python awaitable, so
    // the outcome goes to that promise.
    auto& p = awaiting(c);
    clear_iter(p);
    if (r == PYGEN_RETURN) {
        // The promise takes over the owned value, and PyAwait::await_resume hands it to the body.
        // A null value later reads as None.
        p.resume_value = value;
        p.resume_error = false;
    } else {
        // On PYGEN_ERROR the iterator's exception is still pending; it moves into the promise so
        // that await_resume can raise it inside the body.
        p.resume_exc = fetch_exception().release().ptr();
        p.resume_error = true;
    }
    // Runs the body until its next suspension or its end. Nested bodies pass control to each other
    // through symmetric transfer and return here.
    Coro::handle_type::from_promise(p).resume();
}

// Throw `exc` into the awaited iterator, with `yield from` semantics.
PySendResult throw_into(PyObject* iter, PyObject* exc, PyObject** out) {
    // GeneratorExit is not thrown into the delegate. It is closed instead, as `yield from` does.
    // If close itself raises, that error rises instead of GeneratorExit.
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        // close the delegate, then the exception rises at the await
        PyObject* close = PyObject_GetAttrString(iter, "close");
        if (close) {
            PyObject* r = PyObject_CallNoArgs(close);
            Py_DECREF(close);
            if (!r) return PYGEN_ERROR;
            Py_DECREF(r);
        } else {
            PyErr_Clear();
        }
        // `exc` is borrowed from drive's caller, and restore_exception takes over a reference,
        // hence the increment.
        Py_INCREF(exc);
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    // A delegate without a `throw` method gets the exception raised straight at the await.
    PyObject* meth = PyObject_GetAttrString(iter, "throw");
    if (!meth) {
        PyErr_Clear();
        Py_INCREF(exc);
        restore_exception(exc);
        return PYGEN_ERROR;
    }
    PyObject* r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *out = r;
        return PYGEN_NEXT;
    }
    // StopIteration from throw means the delegate finished, so its `value` becomes the result of
    // the await (PYGEN_RETURN), not an error.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* v = fetch_exception().release().ptr();
        PyObject* value = PyObject_GetAttrString(v, "value");
        Py_DECREF(v);
        if (!value) return PYGEN_ERROR;
        *out = value;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// A body's failure as the Python error its coroutine raises (set as the pending error).
void set_body_error(const std::exception_ptr& error) {
    // Rethrowing lets each kind of C++ exception be mapped to a Python error. Anything that is not
    // a pybind11 error becomes RuntimeError with its what() text.
    try {
        std::rethrow_exception(error);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in coroutine");
    }
    // A StopIteration escaping the body would look like a normal return to whoever drives it, so
    // it is replaced by RuntimeError. The original becomes both the cause and the context, as
    // Python does for generators.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject* cause = fetch_exception().release().ptr();
        PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
        PyObject* exc = fetch_exception().release().ptr();
        // SetCause takes over `cause` and SetContext takes over the extra reference, so both slots
        // own one each.
        PyException_SetCause(exc, cause);
        PyException_SetContext(exc, Py_NewRef(cause));
        restore_exception(exc);
    }
}

// The body has finished: hand out its result or raise its exception. Destroys the frame.
PySendResult finish(CoroObject* c, PyObject** out) {
    auto& p = c->h.promise();
    PySendResult r;
    if (p.error) {
        set_body_error(p.error);
        *out = nullptr;
        r = PYGEN_ERROR;
    } else {
        *out = p.result ? p.result : Py_NewRef(Py_None);
        p.result = nullptr;
        r = PYGEN_RETURN;
    }
    destroy_frame(c);
    return r;
}

// Run the body until it yields out, returns or raises.
PySendResult drive(CoroObject* c, PyObject* value, PyObject* exc, PyObject** out) {
    *out = nullptr;
    // Covers a send from inside the body's own run, e.g. the body awaiting its own coroutine
    // object.
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return PYGEN_ERROR;
    }
    // After the end the coroutine is spent: a throw re-raises the given exception, and a send
    // fails with RuntimeError, as for an exhausted Python coroutine.
    if (!c->h) {
        if (exc) {
            Py_INCREF(exc);
            restore_exception(exc);
        } else {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        }
        return PYGEN_ERROR;
    }
    c->running = true;
    PySendResult r = PYGEN_ERROR;
    // First run: the body starts at the top and runs to its first await or its end, and a value
    // sent in has nowhere to go.
    if (!c->started) {
        if (exc) {
            // thrown into before it started: the body never runs
            destroy_frame(c);
            c->running = false;
            Py_INCREF(exc);
            restore_exception(exc);
            return PYGEN_ERROR;
        }
        if (value && value != Py_None) {
            c->running = false;
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        c->started = true;
        c->h.resume();
    } else {
        // Later runs: the body is suspended at an await, so the sent value or exception goes to
        // the awaited iterator. A value that iterator yields goes straight out, and the body stays
        // suspended.
        auto& p = awaiting(c);
        PyObject* got = nullptr;
        if (exc) {
            r = throw_into(p.iter, exc, &got);
        } else {
            p.fresh_iter = false;
            r = PyIter_Send(p.iter, value ? value : Py_None, &got);
        }
        if (r == PYGEN_NEXT) {
            c->running = false;
            *out = got;
            return PYGEN_NEXT;
        }
        resume_with(c, r, got);
    }
    // Each time the body stops at a new await, its iterator is sent None to start it. If the
    // iterator finishes at once, the body resumes at once. Only a real yield or the end of the
    // body leaves the loop, so a body awaiting several finished awaitables runs through without
    // going back to the event loop.
    for (;;) {
        if (c->h.done()) {
            r = finish(c, out);
            c->running = false;
            return r;
        }
        auto& p = awaiting(c);
        // suspended at a new await: its iterator has not been sent to yet
        p.fresh_iter = false;
        PyObject* got = nullptr;
        r = PyIter_Send(p.iter, Py_None, &got);
        if (r == PYGEN_NEXT) {
            c->running = false;
            *out = got;
            return PYGEN_NEXT;
        }
        resume_with(c, r, got);
    }
}

// Takes over `value`. A non-None value is wrapped in a StopIteration instance first, so that a
// tuple or an exception as the return value reaches the caller as the value itself and not as
// constructor arguments.
PyObject* stop_iteration(PyObject* value /* owned */) {
    if (value == Py_None) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!e) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, e);
    Py_DECREF(e);
    return nullptr;
}

// am_send, which asyncio's task uses to send without building StopIteration. `arg` is borrowed.
PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return drive(reinterpret_cast<CoroObject*>(self), arg, nullptr, result);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* out;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), arg, nullptr, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return stop_iteration(out);
    return nullptr;
}

// Plain next() is a send of None.
PyObject* coro_iternext(PyObject* self) {
    PyObject* out;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), Py_None, nullptr, &out);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return stop_iteration(out);
    return nullptr;
}

// throw(exc) or the deprecated throw(type[, value[, tb]])
PyObject* make_exception(PyObject* typ, PyObject* val, PyObject* tb) {
    // For an instance, a separate value is a TypeError, and a traceback, when given, replaces its
    // own. For a class, the value may be an instance (used as is), a tuple of arguments or a
    // single argument, and no value means a call with no arguments.
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        if (tb && tb != Py_None) PyException_SetTraceback(typ, tb);
        return Py_NewRef(typ);
    }
    if (PyExceptionClass_Check(typ)) {
        PyObject* e = (!val || val == Py_None) ? PyObject_CallNoArgs(typ)
                      : PyExceptionInstance_Check(val) ? Py_NewRef(val)
                      : PyTuple_Check(val) ? PyObject_Call(typ, val, nullptr)
                                           : PyObject_CallOneArg(typ, val);
        if (e && tb && tb != Py_None) PyException_SetTraceback(e, tb);
        return e;
    }
    PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
}

PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    // Accepts throw(exc), throw(type, value) and throw(type, value, tb). drive receives `exc`
    // borrowed and releases it afterwards.
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
    if (!exc) return nullptr;
    PyObject* out;
    PySendResult r = drive(reinterpret_cast<CoroObject*>(self), nullptr, exc, &out);
    Py_DECREF(exc);
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return stop_iteration(out);
    return nullptr;
}

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    if (!c->h) Py_RETURN_NONE;
    // A never-started coroutine is closed by dropping its frame; the body never runs.
    if (!c->started) {
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* out;
    PySendResult r = drive(c, nullptr, exc, &out);
    Py_DECREF(exc);
    // A value yielded after GeneratorExit is discarded, and the frame is dropped without running
    // the body further.
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        // the body went on awaiting after GeneratorExit: drop it, as Python does
        destroy_frame(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    // The body letting GeneratorExit through, or ending in StopIteration, counts as a clean close.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_await(PyObject* self) { return Py_NewRef(self); }

// Runs either from dealloc or from the garbage collector. The pending error is saved and put back
// because a finalizer may run while another exception is being handled.
void coro_finalize(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    if (!c->h) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    if (!c->started) {
        // Warns when the coroutine is dropped without ever being started, as Python does; `%U`
        // takes the qualified name string.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", c->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(c);
    } else {
        // A started coroutine is closed, so the body unwinds through GeneratorExit. Errors close
        // raises cannot propagate from here and are only reported.
        PyObject* r = coro_close(self, nullptr);
        if (!r) PyErr_WriteUnraisable(self);
        else Py_DECREF(r);
        destroy_frame(c);
    }
    PyErr_Restore(t, v, tb);
}

// Only `code` and the iterator and awaitable of the awaited level are visited; Py_VISIT skips null
// slots.
int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    Py_VISIT(c->code);
    if (c->h) {
        // what the suspended body awaits is reachable from us
        auto& p = awaiting(c);
        Py_VISIT(p.iter);
        Py_VISIT(p.awaitable);
    }
    return 0;
}

void coro_dealloc(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    // Untracked first so the collector does not visit an object half torn down.
    PyObject_GC_UnTrack(self);
    // a finished frame has nothing to finalise (see coro_finalize)
    if (c->h && PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    // Weak references are cleared before the frame is destroyed, so their callbacks never see a
    // dead frame.
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    Py_CLEAR(c->code);
    PyObject_GC_Del(self);
}

PyObject* coro_repr(PyObject* self) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    return PyUnicode_FromFormat("<coroutine object %U at %p>", c->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<CoroObject*>(self)->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(reinterpret_cast<CoroObject*>(self)->running); }
// No Python frame exists for a C++ body, so cr_frame is always None.
PyObject* get_frame(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    return Py_NewRef(c->code ? c->code : Py_None);
}
// cr_await is the awaitable the innermost body is suspended at, and None before the start, after
// the end, or when not awaiting.
PyObject* get_await(PyObject* self, void*) {
    CoroObject* c = reinterpret_cast<CoroObject*>(self);
    if (c->h && c->started && !c->h.done() && awaiting(c).awaitable) return Py_NewRef(awaiting(c).awaitable);
    Py_RETURN_NONE;
}

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", get_code, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

// A single static type object, readied once. Instances are collectable (HAVE_GC) and
// weak-referenceable, and `await` on them goes through coro_as_async.
PyTypeObject* make_coro_type() {
    static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "corvane.native_coroutine";
    t.tp_basicsize = sizeof(CoroObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_dealloc = coro_dealloc;
    t.tp_finalize = coro_finalize;
    t.tp_traverse = coro_traverse;
    t.tp_repr = coro_repr;
    t.tp_as_async = &coro_as_async;
    t.tp_iternext = coro_iternext;
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_weaklistoffset = offsetof(CoroObject, weakreflist);
    if (PyType_Ready(&t) < 0) fail();
    // asyncio recognises coroutines through the ABC
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(reinterpret_cast<PyObject*>(&t)));
    return &t;
}

// A function-local static, built on first use. If building throws, the next call tries again.
PyTypeObject* coro_type() {
    static PyTypeObject* t = make_coro_type();
    return t;
}

// The iterator that drives an awaitable, as `await` finds it.
PyObject* awaitable_iter(PyObject* o) {
    // Coroutines, including this type, are their own iterators. Anything else needs an `__await__`
    // that returns an iterator, or must be a generator marked with CO_ITERABLE_COROUTINE.
    PyTypeObject* t = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || t == coro_type()) return Py_NewRef(o);
    if (t->tp_as_async && t->tp_as_async->am_await) {
        PyObject* it = t->tp_as_async->am_await(o);
        if (!it) return nullptr;
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    if (PyGen_CheckExact(o)) {
        // generator-based coroutines (types.coroutine)
        PyObject* code = PyObject_GetAttrString(o, "gi_code");
        if (!code) return nullptr;
        PyObject* flags = PyObject_GetAttrString(code, "co_flags");
        Py_DECREF(code);
        if (!flags) return nullptr;
        long f = PyLong_AsLong(flags);
        Py_DECREF(flags);
        if (f & CO_ITERABLE_COROUTINE) return Py_NewRef(o);
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", t->tp_name);
    return nullptr;
}

}  // namespace

namespace {

// Released coroutine frames, by size in steps of kFrameStep bytes, each list at most
// kFramesKept long: a call path makes and releases the same few frame sizes over and over, and
// frames of a kilobyte and more are beyond the allocator's own fast caches.
constexpr std::size_t kFrameStep = 64;
constexpr std::size_t kFrameBuckets = 64;  // frames up to 4 KB
constexpr int kFramesKept = 64;

struct FreeFrame {
    FreeFrame* next;
};

struct FrameLists {
    FreeFrame* head[kFrameBuckets] = {};
    int count[kFrameBuckets] = {};
};

FrameLists& frame_lists() {
    static auto* lists = new FrameLists();  // process lifetime
    return *lists;
}

// Rounds up to whole steps: a 200-byte frame is bucket 4 and gets a 256-byte block, so any frame
// of 193 to 256 bytes can reuse it. Bucket 63, the largest pooled, takes frames of up to 4032
// bytes.
std::size_t frame_bucket(std::size_t size) { return (size + kFrameStep - 1) / kFrameStep; }

}  // namespace

// Pooled blocks are always allocated at the full bucket size, so a block from a list fits any
// frame of that bucket. Larger frames go straight to the global allocator.
void* Coro::promise_type::operator new(std::size_t size) {
    std::size_t b = frame_bucket(size);
    if (b < kFrameBuckets) {
        FrameLists& lists = frame_lists();
        if (FreeFrame* f = lists.head[b]) {
            lists.head[b] = f->next;
            --lists.count[b];
            return f;
        }
        return ::operator new(b * kFrameStep);
    }
    return ::operator new(size);
}

// The frame's own size finds the same bucket its allocation used. Past kFramesKept blocks, a
// released block goes back to the global allocator.
void Coro::promise_type::operator delete(void* frame, std::size_t size) noexcept {
    std::size_t b = frame_bucket(size);
    if (b < kFrameBuckets) {
        FrameLists& lists = frame_lists();
        if (lists.count[b] < kFramesKept) {
            auto* f = static_cast<FreeFrame*>(frame);
            f->next = lists.head[b];
            lists.head[b] = f;
            ++lists.count[b];
            return;
        }
    }
    ::operator delete(frame);
}

// Releases whatever references the frame still holds when it is destroyed mid-flight, e.g. a body
// closed while awaiting or a result never collected.
Coro::promise_type::~promise_type() {
    Py_XDECREF(iter);
    Py_XDECREF(awaitable);
    Py_XDECREF(resume_value);
    Py_XDECREF(resume_exc);
    Py_XDECREF(result);
}

// Records the awaitable and its iterator in the promise. Returning true suspends the body, and
// drive() then sends to the iterator.
bool Coro::PyAwait::await_suspend(handle_type) noexcept {
    p->iter = awaitable_iter(awaitable.ptr());
    p->awaitable = Py_NewRef(awaitable.ptr());
    p->fresh_iter = true;
    // Returning false keeps the body running, so await_resume raises the TypeError right at the
    // await.
    if (!p->iter) {
        // not awaitable: the error rises at the await, without suspending into the loop
        p->resume_exc = fetch_exception().release().ptr();
        p->resume_error = true;
        Py_CLEAR(p->awaitable);
        return false;
    }
    return true;
}

// Links the awaited body into the chain: it records its outer body and the outermost promise, and
// the outermost promise points at it as the innermost. Returning its handle starts the body
// directly, through symmetric transfer.
std::coroutine_handle<> Coro::BodyAwait::await_suspend(handle_type) noexcept {
    promise_type& b = body.promise();
    promise_type* root = p->root ? p->root : p;
    b.outer = p;
    b.root = root;
    root->inner = &b;
    return body;  // the body starts now, inside the awaiting one
}

py::object Coro::BodyAwait::await_resume() {
    promise_type& b = body.promise();
    // A failed body's error is turned into the Python error it would raise on its own, then thrown
    // into the awaiting body as error_already_set.
    if (b.error) {
        std::exception_ptr e = b.error;
        set_body_error(e);  // raised as its own coroutine would raise it
        throw py::error_already_set();
    }
    PyObject* v = b.result;
    b.result = nullptr;
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
}

// Runs when a body finishes. The outermost one returns control to whoever resumed it. A nested one
// unlinks itself, setting the innermost back to its outer body (nulled when the outer body is the
// outermost), and resumes that outer body.
std::coroutine_handle<> Coro::FinalAwait::await_suspend(handle_type h) noexcept {
    promise_type& b = h.promise();
    if (!b.outer) return std::noop_coroutine();  // the outermost body: back to drive()
    b.root->inner = b.outer == b.root ? nullptr : b.outer;
    return handle_type::from_promise(*b.outer);
}

py::object Coro::PyAwait::await_resume() {
    // The stored exception is put back as the pending error and thrown as error_already_set, so
    // the body can catch it as a Python error.
    if (p->resume_error) {
        p->resume_error = false;
        PyObject* exc = p->resume_exc;
        p->resume_exc = nullptr;
        restore_exception(exc);
        throw py::error_already_set();
    }
    PyObject* v = p->resume_value;
    p->resume_value = nullptr;
    return py::reinterpret_steal<py::object>(v ? v : Py_NewRef(Py_None));
}

// Callable only on an rvalue: the handle moves out of the Coro, so the Python object alone owns
// the frame. Every field is set before tracking, since the collector may visit the object as soon
// as it is tracked.
py::object Coro::py(const char* name, const char* qualname) && {
    CoroObject* c = PyObject_GC_New(CoroObject, coro_type());
    if (!c) fail();
    c->h = std::exchange(h_, {});
    c->name = py::str(name).release().ptr();
    c->qualname = py::str(qualname).release().ptr();
    c->code = nullptr;
    c->weakreflist = nullptr;
    c->started = false;
    c->running = false;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

py::object Coro::py(const Call& call) && {
    CoroObject* c = PyObject_GC_New(CoroObject, coro_type());
    if (!c) fail();
    c->h = std::exchange(h_, {});
    // The names and code object come from the called function, while the other overload leaves
    // `code` null.
    detail::function_names(call.fn, &c->name, &c->qualname, &c->code);
    c->weakreflist = nullptr;
    c->started = false;
    c->running = false;
    PyObject_GC_Track(c);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(c));
}

}  // namespace kit
