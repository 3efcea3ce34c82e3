// Process-pool execution of CPU-bound functions: the job that runs in a worker process, its
// submission on the event loop, and its completion back on the loop.
//
// A pool broken by a dead worker process refuses every later job. The call that meets it is
// reported as usual (its submission fails, or its completion carries the failure), and the
// broken pool is replaced by a fresh one with the same settings, wherever the connection found
// it (its own attribute, or the class that holds `process_executor`), so later calls run again.
#include "rpc.hpp"
#include "timed_out.hpp"
#include "args.hpp"

#include <mutex>
#include <string>

namespace rpc {
namespace {

using namespace kit::pyops;

// `a, b, c = value` with the interpreter's messages.
py::tuple unpack3(py::handle value) {
    // Gets an iterator as `a, b, c = value` would; a TypeError here means the value is not
    // iterable and is replaced by the interpreter's own message, while any other error is passed
    // on as raised.
    PyObject* it = PyObject_GetIter(value.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            kit::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                            " object");
        }
        throw py::error_already_set();
    }
    py::object iter = steal(it);
    py::tuple out(3);
    // Pulls exactly three items; a null from PyIter_Next with no error set means the iterator ran
    // out, so a two-item value reports "expected 3, got 2", and a null with an error set re-raises
    // that error.
    for (int i = 0; i < 3; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            kit::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(i) + ")");
        }
        // PyTuple_SET_ITEM takes over the new reference PyIter_Next returned, so no decref
        // follows.
        PyTuple_SET_ITEM(out.ptr(), i, v);
    }
    // One more item is enough to refuse the value; the rest of the iterator is never drained.
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        kit::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
    }
    // A null from the probe for a fourth item may also carry an error raised by the iterator
    // itself.
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

// ---------------------------------------------------------------------------------------------
// In the worker process: _run_cpu_bound_job(module_name, qualname, needs_self, prefix_args, kwargs)
// ---------------------------------------------------------------------------------------------

PyObject* run_cpu_bound_job(PyObject*, PyObject* args, PyObject* kw) {
    // Every argument is required and may be passed by position or keyword; a parse failure returns
    // null with the error already set.
    static const char* kwlist[] = {"module_name", "qualname", "needs_self", "prefix_args", "kwargs", nullptr};
    PyObject *module_name, *qualname, *needs_self, *prefix_args, *kwargs;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOOO:_run_cpu_bound_job", const_cast<char**>(kwlist),
                                     &module_name, &qualname, &needs_self, &prefix_args, &kwargs))
        return nullptr;
    try {
        py::object func =
            this_module.global("_resolve_cpu_bound_target")(py::handle(module_name), py::handle(qualname));
        py::list positional;
        // When needs_self is true, None takes the first positional place before prefix_args.
        if (truth(needs_self)) positional.append(py::none());
        for (py::handle a : py::reinterpret_borrow<py::iterable>(prefix_args)) positional.append(a);
        // A kwargs that is not a dict is first passed through dict(), so any mapping or sequence
        // of pairs works for the keyword call.
        py::object kwmap = PyDict_Check(kwargs) ? py::reinterpret_borrow<py::object>(kwargs)
                                                : py::object(py::dict(py::reinterpret_borrow<py::object>(kwargs)));
        py::object pos = steal(PyList_AsTuple(positional.ptr()));
        // The result or the null with its error goes back to the caller unchanged.
        return PyObject_Call(func.ptr(), pos.ptr(), kwmap.ptr());
    } catch (py::error_already_set& e) {
        // Restoring the caught error makes the null return report it as the job's exception.
        e.restore();
        return nullptr;
    } catch (...) {
        // If converting the C++ exception leaves no Python error set, a RuntimeError is set so the
        // null return always carries an exception.
        kit::exception_object(std::current_exception());
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
        return nullptr;
    }
}

PyMethodDef g_job_def = {
    "_run_cpu_bound_job",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(run_cpu_bound_job)),
    METH_VARARGS | METH_KEYWORDS,
    "_run_cpu_bound_job($module, /, module_name, qualname, needs_self, prefix_args, kwargs)\n--\n\n"
    "Entry point of a worker process: find the function again by module and qualified name and\n"
    "call it (none in the place of the object for a method).",
};

void define_job(py::module_& m) { kit::add_picklable(m, &g_job_def); }

// ---------------------------------------------------------------------------------------------
// Replacing a broken pool
// ---------------------------------------------------------------------------------------------

std::mutex g_pool_mutex;  // serialises replacements (plain C++ state: safe as a static)

// None is what a successful future's exception() returns, so it is never a broken pool.
bool is_broken_pool_error(py::handle exc) {
    if (exc.is_none()) return false;
    return is_instance(exc, sys_module("concurrent.futures.process").attr("BrokenProcessPool"));
}

// Builds a new ProcessPoolExecutor from the broken pool's private settings; each attribute it
// lacks is skipped by clearing the lookup error.
py::object fresh_pool_like(py::handle broken) {
    py::object cls = sys_module("concurrent.futures").attr("ProcessPoolExecutor");
    py::dict kw;
    // Keep the broken pool's own settings where it has them; the class-level default has none.
    const char* settings[][2] = {{"_max_workers", "max_workers"},
                                 {"_mp_context", "mp_context"},
                                 {"_initializer", "initializer"},
                                 {"_initargs", "initargs"}};
    for (auto& s : settings) {
        PyObject* v = PyObject_GetAttrString(broken.ptr(), s[0]);
        if (v)
            kw[s[1]] = py::reinterpret_steal<py::object>(v);
        else
            PyErr_Clear();
    }
    // If those settings are refused with an exception that kit::is_exception accepts, a pool with
    // the default settings is built instead.
    try {
        return cls(**kw);
    } catch (py::error_already_set& e) {
        if (!kit::is_exception(e)) throw;
        return cls();
    }
}

// Replace `broken` where `self` finds its `process_executor`, unless that holder no longer
// holds it (another call replaced it already).
void replace_broken_pool(py::handle self, py::handle broken) {
    // The mutex is taken with the GIL released: a thread holding the mutex may need the GIL to
    // finish, and waiting on the mutex while holding the GIL would deadlock both.
    std::unique_lock<std::mutex> lock(g_pool_mutex, std::defer_lock);
    {
        py::gil_scoped_release nogil;
        lock.lock();
    }
    py::object holder;  // the instance __dict__, or the class whose __dict__ holds the pool
    bool in_instance = false;
    // Fails when the object has no instance dict; the error is then cleared and only the classes
    // are searched.
    PyObject* inst_dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (inst_dict) {
        py::object d = py::reinterpret_steal<py::object>(inst_dict);
        PyObject* v = PyDict_GetItemWithError(d.ptr(), py::str("process_executor").ptr());
        if (v) {
            // A different object under the name means another call already replaced the pool, so
            // nothing is done; the check and the write both happen under the mutex.
            if (v != broken.ptr()) return;
            holder = d;
            in_instance = true;
        } else if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    } else {
        PyErr_Clear();  // no instance dict: the pool can only be a class attribute
    }
    if (!holder) {
        // Walks the MRO as attribute lookup does, stopping at the first class whose own dict holds
        // the name.
        py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(self.ptr())->tp_mro);
        for (py::handle cls : mro) {
            PyObject* d = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
            PyObject* v = d ? PyDict_GetItemString(d, "process_executor") : nullptr;
            if (!v) continue;
            if (v != broken.ptr()) return;
            holder = py::reinterpret_borrow<py::object>(cls);
            break;
        }
    }
    // The pool was found nowhere, so there is nothing to replace.
    if (!holder) return;
    py::object fresh = fresh_pool_like(broken);
    // An instance pool is written straight into the instance dict; a class pool is set through
    // setattr on the class.
    if (in_instance)
        holder["process_executor"] = fresh;
    else
        holder.attr("process_executor") = fresh;
    py::object lg = this_module.logger();
    // Level 30 is the logging module's WARNING.
    kit::log(lg, 30, "process_executor was broken by a dead worker process; replaced by a fresh pool");
    try {
        // The broken pool is shut down without waiting, and any exception it raises is ignored.
        broken.attr("shutdown")(py::arg("wait") = false);
    } catch (py::error_already_set& e) {
        if (!kit::is_exception(e)) throw;
    }
}

// ---------------------------------------------------------------------------------------------
// On the loop: _run_cpu_bound(loop, entry, obj) and its completion _deliver(fut)
// ---------------------------------------------------------------------------------------------

struct Pending {
    // Everything the completion needs, shared with the done callback through a shared_ptr.
    py::object self, obj, funcName, call_id, started, executor, loop;
};

void deliver(const Pending& p, py::object fut) {
    // A cancelled future's exception() would itself raise, so cancellation is checked first.
    bool cancelled = truth(fut.attr("cancelled")());
    py::object exc = cancelled ? py::none() : fut.attr("exception")();
    // The pool is replaced before the timeout check, so a broken pool is replaced even when this
    // reply is discarded.
    if (!cancelled && is_broken_pool_error(exc)) replace_broken_pool(p.self, p.executor);

    py::object lg = this_module.logger();
    // When timed_out_take reports the call as timed out, the outcome is dropped with a warning and
    // no metrics are recorded.
    if (timed_out_take(p.self, p.funcName, p.call_id)) {
        kit::log(lg, 30, "Discarding late reply from timed-out cpu_bound RPC " + py::str(p.funcName).cast<std::string>());
        return;
    }
    // Failure path: metrics with ok false, then an error reply whose text is "cancelled" or
    // "TypeName: message".
    if (cancelled || !exc.is_none()) {
        p.self.attr("_record_metrics")(p.funcName, p.started, py::arg("ok") = false);
        std::string err = cancelled ? std::string("cancelled")
                                    : py::str(type_name(exc)).cast<std::string>() + ": " + kit::exc_text(exc);
        kit::log(lg, 40, "cpu_bound RPC " + py::str(p.funcName).cast<std::string>() + " failed: " + err);
        p.self.attr("_safe_send_error")(p.funcName, p.call_id, err, true);
        return;
    }
    p.self.attr("_record_metrics")(p.funcName, p.started, py::arg("ok") = true);
    py::dict response;
    response["funcName"] = p.funcName;
    // An attachment defaults to None and isReturnBinary to False when the call did not carry them.
    response["funcNameAttachment"] = get(p.obj, py::str("funcNameAttachment"), Py_None);
    response["returnValue"] = fut.attr("result")();
    response["callId"] = p.call_id;
    response["isReturnBinary"] = get(p.obj, py::str("isReturnBinary"), Py_False);
    // The reply runs as a task held in _active_tasks until it is done, when its own callback
    // discards it.
    py::object task = p.loop.attr("create_task")(p.self.attr("_reply_or_error")(response));
    py::object active = p.self.attr("_active_tasks");
    active.attr("add")(task);
    task.attr("add_done_callback")(active.attr("discard"));
}

constexpr kit::Signature kRunCpuBoundSig{"self, loop, entry, obj"};
py::object run_cpu_bound(kit::Call& c) {
    auto [self, loop, entry, obj] = kit::args<kRunCpuBoundSig, "self", "loop", "entry", "obj">(c);
    py::object funcName = obj["funcName"];
    py::object call_id = get(obj, py::str("callId"), Py_None);
    // The start time is taken before submission, so the metrics include time spent queued in the
    // pool.
    py::object started = sys_module("time").attr("time")();

    // cpu_target must unpack to the module name, qualified name and needs_self, in the order the
    // worker job expects them.
    py::tuple target = unpack3(entry.attr("cpu_target"));
    // With wants_session_id, the call's session_id (None if absent) is the one prefix argument.
    py::tuple prefix_args = truth(entry.attr("wants_session_id")) ? py::make_tuple(get(obj, py::str("session_id"), Py_None))
                                                                  : py::tuple();
    py::object kwargs = contains(obj, py::str("args")) ? py::object(obj["args"]) : py::object(py::dict());

    py::object executor = self.attr("process_executor");
    py::object future;
    try {
        // A submission refused by a broken pool replaces that pool and then re-raises, so this
        // call still fails as usual.
        future = loop.attr("run_in_executor")(executor, this_module.global("_run_cpu_bound_job"), target[0], target[1],
                                              target[2], prefix_args, kwargs);
    } catch (py::error_already_set& e) {
        if (kit::is_exception(e) && is_broken_pool_error(kit::exc_value(e))) replace_broken_pool(self, executor);
        throw;
    }
    // The captured executor is the one this call used, so the completion only replaces that same
    // pool.
    auto pending = std::make_shared<Pending>(Pending{self, obj, funcName, call_id, started, executor, loop});
    future.attr("add_done_callback")(py::cpp_function([pending](py::object fut) { deliver(*pending, fut); },
                                                      py::name("_deliver")));
    return future;
}

constexpr kit::Member kRunCpuBoundMember{"_run_cpu_bound", kRunCpuBoundSig, run_cpu_bound};

KIT_PIECE(rpc::items(), "_run_cpu_bound_job", define_job);
KIT_PIECE(rpc::members(), kRunCpuBoundMember.name, rpc::method_piece<kRunCpuBoundMember>);

}  // namespace
}  // namespace rpc
