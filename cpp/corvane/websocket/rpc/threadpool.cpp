// Thread-pool execution and sync timeouts: the work item callPythonFunctionWrapper, the metrics
// recording _record_metrics, the timeout watcher _watch_sync_timeout and the guarded set of
// timed-out calls.
#include "timed_out.hpp"
#include "entry_fields.hpp"
#include "own_members.hpp"
#include "workers.hpp"
#include "args.hpp"

#include "side_table.hpp"

#include <memory>
#include <mutex>

namespace rpc {
namespace {

using namespace rpc::work;

// Interned names for attributes, methods and keywords used in this file; kw_ok is the keyword-name
// tuple ("ok",) used when ok is passed by keyword to a Python-level _record_metrics.
struct Names : CallNames {
    PyObject* rpc_metrics_hook = interned("rpc_metrics_hook");
    PyObject* _record_metrics = interned("_record_metrics");
    PyObject* _reply_or_error = interned("_reply_or_error");
    PyObject* _timed_out_calls = interned("_timed_out_calls");
    PyObject* _active_tasks = interned("_active_tasks");
    PyObject* asyncio = interned("asyncio");
    PyObject* run_coroutine_threadsafe = interned("run_coroutine_threadsafe");
    PyObject* call_soon_threadsafe = interned("call_soon_threadsafe");
    PyObject* is_closed = interned("is_closed");
    PyObject* create_task = interned("create_task");
    PyObject* shield = interned("shield");
    PyObject* wait_for = interned("wait_for");
    PyObject* TimeoutError = interned("TimeoutError");
    PyObject* done = interned("done");
    PyObject* add = interned("add");
    PyObject* remove = interned("remove");
    PyObject* discard = interned("discard");
    PyObject* add_done_callback = interned("add_done_callback");
    PyObject* close = interned("close");
    PyObject* kw_ok = kit::leak(py::make_tuple("ok"));
};
inline const Names& N() { return rpc::names<Names>(); }

// ----------------------------------------------------------------------------------------------
// The mutex of each connection's timed-out set
// ----------------------------------------------------------------------------------------------
//
// A side table from the connection object to its mutex, so that the connection's attributes stay
// the ones applications see. An entry goes when its connection is collected (weak reference
// callback). The table is only touched with the GIL held.

kit::SideTable<std::shared_ptr<std::mutex>> locks{kit::Unreferenceable::skip};

// For an object that cannot be weakly referenced: one mutex shared by all such objects.
std::shared_ptr<std::mutex>& shared_mutex() {
    static auto* m = new std::shared_ptr<std::mutex>(std::make_shared<std::mutex>());
    return *m;
}

// Returns the connection's own mutex and creates it on first use; an object the side table cannot
// track (get returns null) gets the single shared mutex instead. The returned shared_ptr copy
// keeps the mutex alive for a TimedOutLock even if the table entry goes away while the lock is
// held.
std::shared_ptr<std::mutex> mutex_of(py::handle conn) {
    std::shared_ptr<std::mutex>* mutex = locks.get(conn);
    if (!mutex) return shared_mutex();
    // An entry that exists but is still empty is filled lazily, so a connection that never times
    // out a call never allocates a mutex.
    if (!*mutex) *mutex = std::make_shared<std::mutex>();
    return *mutex;
}

// A hashable stand-in for a call id that is not hashable as it is; equal values give equal
// results, and a frozen list or map never equals a scalar call id.
py::object freeze(py::handle v) {
    // Builds a key part that compares equal exactly when the call ids do. For example [1, [2]]
    // becomes (list, (1, (list, (2,)))), {"a": [1]} becomes (dict, frozenset({("a", (list,
    // (1,)))})) and {1, 2} becomes (set, frozenset({1, 2})).
    PyObject* o = v.ptr();
    // Exact scalars are hashable already and are returned unchanged without further checks.
    if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o))
        return py::reinterpret_borrow<py::object>(v);
    if (PyList_Check(o) || PyTuple_Check(o)) {
        if (PyTuple_Check(o)) {
            // A tuple that hashes is used as it is; only a TypeError (an unhashable item) leads to
            // freezing, and any other hashing error propagates.
            if (PyObject_Hash(o) != -1) return py::reinterpret_borrow<py::object>(v);
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) fail();
            PyErr_Clear();
        }
        // PySequence_Tuple gives lists and tuples one shape, so both are walked the same way, with
        // each item frozen recursively.
        py::object items = steal(PySequence_Tuple(o));
        Py_ssize_t n = PyTuple_GET_SIZE(items.ptr());
        py::object frozen = steal(PyTuple_New(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyTuple_SET_ITEM(frozen.ptr(), i, freeze(PyTuple_GET_ITEM(items.ptr(), i)).release().ptr());
        // A frozen tuple carries no marker, while a list is tagged with the list type, so [1]
        // gives (list, (1,)) and never equals the tuple call id (1,).
        if (PyTuple_Check(o)) return frozen;
        return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyList_Type)), frozen);
    }
    if (PyDict_Check(o)) {
        // Dict keys are hashable already and are kept; only values are frozen. Collecting the
        // pairs in a set makes the key order irrelevant, so {"a": 1, "b": 2} and {"b": 2, "a": 1}
        // give equal keys.
        py::object items = steal(PyDict_Items(o));
        py::object acc = steal(PySet_New(nullptr));
        Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            py::object pair = py::make_tuple(py::handle(PyTuple_GET_ITEM(kv, 0)), freeze(PyTuple_GET_ITEM(kv, 1)));
            if (PySet_Add(acc.ptr(), pair.ptr()) < 0) fail();
        }
        return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyDict_Type)), steal(PyFrozenSet_New(acc.ptr())));
    }
    // A mutable set is tagged with the set type; its items are hashable already, so they are not
    // frozen. A frozenset fails this check and is returned unchanged below.
    if (PyAnySet_Check(o) && !PyFrozenSet_Check(o))
        return py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PySet_Type)), steal(PyFrozenSet_New(o)));
    return py::reinterpret_borrow<py::object>(v);
}

}  // namespace

// For example func_name "add" with call id [1, 2] gives ("add", (list, (1, 2))), and call id 7
// gives ("add", 7).
py::object timed_out_key(py::handle func_name, py::handle call_id) {
    return py::make_tuple(func_name, freeze(call_id));
}

// When the mutex is free it is taken without giving up the GIL. When it is contended, the GIL is
// released while blocking, because the holder needs the GIL to finish its set operation. The GIL
// is held again before the constructor returns.
TimedOutLock::TimedOutLock(py::handle conn) : mutex_(mutex_of(conn)) {
    if (!mutex_->try_lock()) {
        py::gil_scoped_release nogil;
        mutex_->lock();
    }
}

// Unlocks through the shared_ptr held since construction, so the same mutex is released even if
// the side table entry changed meanwhile.
TimedOutLock::~TimedOutLock() { mutex_->unlock(); }

void timed_out_insert(py::handle conn, py::handle func_name, py::handle call_id) {
    // The key and the set are obtained before locking, so the critical section holds only the
    // insert.
    py::object key = timed_out_key(func_name, call_id);
    py::object calls = get_attr(conn, N()._timed_out_calls);
    TimedOutLock lock(conn);
    // An exact set is updated through the C API; a subclass or any other container goes through
    // its own add method.
    if (PySet_CheckExact(calls.ptr())) {
        if (PySet_Add(calls.ptr(), key.ptr()) < 0) fail();
    } else {
        call_method(calls, N().add, {key});
    }
}

bool timed_out_take(py::handle conn, py::handle func_name, py::handle call_id) {
    py::object key = timed_out_key(func_name, call_id);
    py::object calls = get_attr(conn, N()._timed_out_calls);
    TimedOutLock lock(conn);
    if (PySet_CheckExact(calls.ptr())) {
        // An empty set cannot hold the key, so the common case of no timeouts returns without
        // hashing the key.
        if (PySet_GET_SIZE(calls.ptr()) == 0) return false;
        // PySet_Discard returns 1 when the key was present and removed, 0 when absent and -1 on
        // error.
        int r = PySet_Discard(calls.ptr(), key.ptr());
        if (r < 0) fail();
        return r == 1;
    }
    // The membership test and the removal run under the same lock, so a concurrent insert or take
    // cannot come between them.
    if (!contains(calls, key)) return false;
    call_method(calls, N().remove, {key});
    return true;
}

namespace {

// ----------------------------------------------------------------------------------------------
// _record_metrics
// ----------------------------------------------------------------------------------------------

void record_metrics(py::handle self, py::handle func_name, py::handle started, py::handle ok) {
    // Nothing is measured when no hook is set. Otherwise the hook gets (func_name, elapsed, ok),
    // where elapsed is now() minus started: for example started 10.0 and now 10.25 give 0.25.
    py::object hook = get_attr(self, N().rpc_metrics_hook);
    if (hook.is_none()) return;
    py::object elapsed = steal(PyNumber_Subtract(now().ptr(), started.ptr()));
    try {
        // args[0] is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET allows the callee to use;
        // the three real arguments start at args + 1.
        PyObject* args[4] = {nullptr, func_name.ptr(), elapsed.ptr(), ok.ptr()};
        steal(PyObject_Vectorcall(hook.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    } catch (py::error_already_set& e) {
        // An exception raised by the hook is logged and does not fail the call; anything
        // kit::is_exception rejects is rethrown.
        if (!kit::is_exception(e)) throw;
        log_error(lit("rpc_metrics_hook raised"), kit::exc_value(e));
    }
}

constexpr kit::Signature kRecordMetricsSig{"self, funcName, started, ok"};
py::object record_metrics_impl(kit::Call& c) {
    auto [self, funcName, started, ok] = kit::args<kRecordMetricsSig, "self", "funcName", "started", "ok">(c);
    record_metrics(self, funcName, started, ok);
    return py::none();
}

// self._record_metrics(funcName, started, ok=ok)
void record(py::handle self, py::handle func_name, py::handle started, bool ok) {
    // When _record_metrics resolves to this file's own member, the C++ body is called directly. An
    // override is called as self._record_metrics(func_name, started, ok=ok).
    kit::MethodLookup recorder(self, own_members().record_metrics);
    if (recorder.own())
        record_metrics(self, func_name, started, ok ? Py_True : Py_False);
    else
        recorder.call({func_name, started, ok ? Py_True : Py_False}, N().kw_ok);
}

// Any failure of is_closed itself counts as "not closed", so the caller rethrows its original
// error instead of hiding it.
bool loop_closed(py::handle loop) {
    try {
        return truth(call_method(loop, N().is_closed, {}));
    } catch (py::error_already_set&) {
        return false;
    }
}

// ----------------------------------------------------------------------------------------------
// callPythonFunctionWrapper: the work item on a pool thread
// ----------------------------------------------------------------------------------------------

constexpr kit::Signature kCallPythonFunctionWrapperSig{"self, obj, loop"};
py::object wrapper_impl(kit::Call& c) {
    auto [self, obj, loop] = kit::args<kCallPythonFunctionWrapperSig, "self", "obj", "loop">(c);
    // A missing funcName raises before the try below, so it gets neither metrics nor an error
    // reply.
    py::object func_name = get_item(obj, N().funcName);
    py::object call_id = get(obj, N().callId, Py_None);
    // started is taken before the function lookup and call, so the recorded elapsed time covers
    // both.
    py::object started = now();

    py::object failure;
    try {
        // A name absent from the switcher runs defaultFunc with no arguments; its result becomes
        // the reply value.
        py::object entry = get(get_attr(self, N().switcher), func_name, Py_None);
        py::object session_id = get(obj, N().session_id, Py_None);
        py::object kwargs = get(obj, N().args, steal(PyDict_New()));
        py::object result;
        if (entry.is_none()) {
            result = steal(PyObject_CallNoArgs(get_attr(self, N().defaultFunc).ptr()));
        } else {
            py::object func = entry_field(entry, EntryField::func);
            bool wants = truth(entry_field(entry, EntryField::wants_session_id));
            // session_id is passed only when the entry says the function takes it; an empty handle
            // passes nothing.
            result = call_kw(func, wants ? py::handle(session_id) : py::handle(), kwargs_for(func, kwargs));
        }
        py::dict response;
        response[N().funcName] = func_name;
        response[N().funcNameAttachment] = get(obj, N().funcNameAttachment, Py_None);
        response[N().returnValue] = result;
        response[N().callId] = call_id;
        response[N().isReturnBinary] = get(obj, N().isReturnBinary, Py_False);

        // Success is recorded before the timeout check, so a late reply is still counted in the
        // metrics.
        record(self, func_name, started, true);

        // When the watcher has already sent a timeout error for this call, the reply is dropped;
        // taking the key also clears it from the set.
        if (timed_out_take(self, func_name, call_id)) {
            log_warning(text({lit("Discarding late reply from timed-out RPC "), func_name}));
            return py::none();
        }
        // The _reply_or_error coroutine is created on the pool thread but scheduled on the
        // connection's loop; the future from run_coroutine_threadsafe is not kept.
        py::object coro = call_method(self, N()._reply_or_error, {response});
        try {
            py::object asyncio = this_module.global_or_import(N().asyncio);
            steal(PyObject_CallMethodObjArgs(asyncio.ptr(), N().run_coroutine_threadsafe, coro.ptr(), loop.ptr(),
                                             nullptr));
        } catch (py::error_already_set& e) {
            // Scheduling errors are rethrown unless the loop is closed, in which case the reply is
            // dropped.
            if (!loop_closed(loop)) throw;
            // The loop is gone (server shut down): nobody can receive the reply.
            try {
                // Closing the unscheduled coroutine avoids Python's "never awaited" warning;
                // errors from close are ignored.
                call_method(coro, N().close, {});
            } catch (py::error_already_set&) {
            }
            log_warning(text({lit("Event loop is closed; dropping reply from RPC "), func_name}));
            return py::none();
        }
        return py::none();
    } catch (py::error_already_set& e) {
        // Only exceptions accepted by kit::is_exception become an error reply; anything else
        // propagates out of the work item.
        if (!kit::is_exception(e)) throw;
        failure = kit::exc_value(e);
    }

    record(self, func_name, started, false);
    py::object error = str_of(failure);
    log_error(text({lit("Function "), func_name, lit(" failed: "), error}), failure);
    // A failure after a reported timeout is dropped the same way a late reply is.
    if (timed_out_take(self, func_name, call_id)) {
        log_warning(text({lit("Discarding late error from timed-out RPC "), func_name}));
        return py::none();
    }
    try {
        py::object send = get_attr(self, N()._safe_send_error);
        // _safe_send_error(func_name, call_id, error, True) is queued to run on the loop thread.
        call_method(loop, N().call_soon_threadsafe, {send, func_name, call_id, error, Py_True});
    } catch (py::error_already_set&) {
        if (!loop_closed(loop)) throw;
        log_warning(text({lit("Event loop is closed; dropping error from RPC "), func_name}));
    }
    return py::none();
}

// ----------------------------------------------------------------------------------------------
// _watch_sync_timeout
// ----------------------------------------------------------------------------------------------

kit::Coro watch(py::object self, py::object future, py::object func_name, py::object call_id, py::object timeout) {
    bool timed_out = false;
    try {
        py::object asyncio = this_module.global_or_import(N().asyncio);
        // Shielding makes the wait_for timeout cancel only the shield, so the pool job's future
        // keeps running and can still complete.
        py::object shielded = steal(PyObject_CallMethodOneArg(asyncio.ptr(), N().shield, future.ptr()));
        co_await steal(
            PyObject_CallMethodObjArgs(asyncio.ptr(), N().wait_for, shielded.ptr(), timeout.ptr(), nullptr));
    } catch (py::error_already_set& e) {
        py::object timeout_error = get_attr(this_module.global_or_import(N().asyncio), N().TimeoutError);
        // Timeout is recognised by asyncio.TimeoutError; other exceptions that kit::is_exception
        // accepts are ignored here, and the rest are rethrown.
        if (e.matches(timeout_error))
            timed_out = true;
        else if (!kit::is_exception(e))
            throw;
        // any other failure of the job is reported by its completion
    }
    if (!timed_out) co_return py::none();
    // A job that has finished did not miss its deadline: its own TimeoutError, or a completion
    // that raced the deadline, is reported by the completion itself.
    if (truth(call_method(future, N().done, {}))) co_return py::none();

    py::object shown = str_of(timeout);
    log_error(text({lit("Sync RPC "), func_name, lit(" exceeded "), shown,
                    lit("s; worker thread is still running and cannot be cancelled")}));
    // The key is inserted before the error is sent, so a completion arriving after the timeout
    // message finds it and drops its outcome.
    timed_out_insert(self, func_name, call_id);
    call_method(self, N()._safe_send_error,
                {func_name, call_id, text({lit("RPC timed out after "), shown, lit("s")}), Py_True});
    co_return py::none();
}

constexpr kit::Signature kWatchSyncTimeoutSig{"self, future, funcName, call_id, timeout"};
py::object watch_impl(kit::Call& c) {
    auto [self, future, funcName, call_id, timeout] =
        kit::args<kWatchSyncTimeoutSig, "self", "future", "funcName", "call_id", "timeout">(c);
    // The coroutine is given the name and qualified name of a nested function named _watch.
    py::object coro = watch(self, future, funcName, call_id, timeout)
                          .py("_watch", "WebSocketRPCServerProtocol._watch_sync_timeout.<locals>._watch");
    py::object task;
    // When create_task fails, the coroutine is closed so it never runs and raises no "never
    // awaited" warning; the error is rethrown.
    try {
        task = steal(
            PyObject_CallMethodOneArg(this_module.global_or_import(N().asyncio).ptr(), N().create_task, coro.ptr()));
    } catch (py::error_already_set&) {
        try {
            call_method(coro, N().close, {});
        } catch (py::error_already_set&) {
        }
        throw;
    }
    // The task is kept in _active_tasks until it finishes, then removed by the discard callback;
    // asyncio itself keeps only weak references to tasks.
    py::object active = get_attr(self, N()._active_tasks);
    call_method(active, N().add, {task});
    call_method(task, N().add_done_callback, {get_attr(active, N().discard)});
    return py::none();
}

// ----------------------------------------------------------------------------------------------
// Registration
// ----------------------------------------------------------------------------------------------

constexpr kit::Member kRecordMetricsMember{"_record_metrics", kRecordMetricsSig, record_metrics_impl};
constexpr kit::Member kWatchSyncTimeoutMember{
    "_watch_sync_timeout", kWatchSyncTimeoutSig, watch_impl};
constexpr kit::Member kCallPythonFunctionWrapperMember{
    "callPythonFunctionWrapper", kCallPythonFunctionWrapperSig, wrapper_impl, kit::plain,
    "Run one call of a plain function on a thread of the shared pool.\n\n"
    "The reply (or error message) is handed to the event loop; a reply that comes after the\n"
    "call's timeout was reported is dropped.\n\n"
    ":param obj: the validated call message\n"
    ":param loop: the event loop the connection runs on"};

}  // namespace

// Entry point to the metrics body for other files.
void body::record_metrics(py::handle self, py::handle funcName, py::handle started, py::handle ok) {
    rpc::record_metrics(self, funcName, started, ok);
}

// _record_metrics is registered as an own method, which lets kit::MethodLookup in record tell the
// built-in member from an override.
KIT_PIECE(rpc::members(), kRecordMetricsMember.name,
          (rpc::own_method_piece<kRecordMetricsMember, &rpc::OwnMembers::record_metrics>));
KIT_PIECE(rpc::members(), kWatchSyncTimeoutMember.name, rpc::method_piece<kWatchSyncTimeoutMember>);
KIT_PIECE(rpc::members(), kCallPythonFunctionWrapperMember.name, rpc::method_piece<kCallPythonFunctionWrapperMember>);

}  // namespace rpc
