// Call dispatch: admission (admission.cpp), the timeout choice and the three roads (coroutine
// task, thread pool, process pool).
#include "admission.hpp"
#include "entry_fields.hpp"
#include "own_members.hpp"
#include "args.hpp"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
namespace py = pybind11;
using namespace kit::pyops;

// Interned Python strings for the attributes, methods and keys that dispatch uses, built once
// through rpc::names.
struct Names {
    PyObject* callId = interned("callId");
    PyObject* rpc_default_timeout = interned("rpc_default_timeout");
    PyObject* active_tasks = interned("_active_tasks");
    PyObject* executor = interned("executor");
    PyObject* safe_send_error = interned("_safe_send_error");
    PyObject* NewWorker = interned("NewWorker");
    PyObject* run_cpu_bound = interned("_run_cpu_bound");
    PyObject* watch_sync_timeout = interned("_watch_sync_timeout");
    PyObject* callPythonFunctionWrapper = interned("callPythonFunctionWrapper");
    PyObject* create_task = interned("create_task");
    PyObject* wait_for = interned("wait_for");
    PyObject* shield = interned("shield");
    PyObject* TimeoutError = interned("TimeoutError");
    PyObject* get_running_loop = interned("get_running_loop");
    PyObject* run_in_executor = interned("run_in_executor");
    PyObject* add = interned("add");
    PyObject* discard = interned("discard");
    PyObject* cancel = interned("cancel");
    PyObject* add_done_callback = interned("add_done_callback");
    PyObject* error = interned("error");
    // the keyword of self._record_metrics(..., ok=ok)
    PyObject* ok_kwnames = kit::leak(py::make_tuple(py::handle(interned("ok"))));
};
inline const Names& N() { return rpc::names<Names>(); }

void log_at(PyObject* level_method, py::handle msg) {
    call_method(rpc::this_module.logger(), level_method, {msg});
}

void send_error(py::handle self, py::handle name, py::handle call_id, py::handle text) {
    call_method(self, N().safe_send_error, {name, call_id, text, py::handle(Py_True)});
}

// self._record_metrics(name, started, ok=ok)
void record_metrics(py::handle self, py::handle name, py::handle started, bool ok) {
    // The class's own _record_metrics is called directly in C++; an override receives ok as a
    // keyword through ok_kwnames, matching _record_metrics(name, started, ok=ok).
    kit::MethodLookup recorder(self, rpc::own_members().record_metrics);
    if (recorder.own())
        rpc::body::record_metrics(self, name, started, ok ? Py_True : Py_False);
    else
        recorder.call({name, started, ok ? Py_True : Py_False}, N().ok_kwnames);
}

// ---- callPythonFunction -----------------------------------------------------------------------

kit::Coro call_python_function(py::object self, py::object obj) {
    rpc::Admitted call;
    // admit has already sent any refusal, so the coroutine just ends with None.
    if (!rpc::admit(self, obj, py::handle(), rpc::Road::call, call)) co_return py::none();
    py::object& name = call.name;
    py::object& entry = call.entry;
    bool registered = !entry.is_none();
    // The clock reading of the class's own rate-limit check also starts the measurement of a
    // coroutine call: only the registry lookup lies between the two readings, unless the login
    // gate asks the session (then the clock is read again after it).
    py::object& admitted_at = call.admitted_at;

    // A registered entry's timeout wins unless it is None; otherwise rpc_default_timeout applies.
    // An entry timeout of 0 is not None, so the default is skipped and, being falsy, the call runs
    // untimed.
    py::object timeout = registered ? entry_field(entry, rpc::EntryField::timeout) : py::none();
    if (timeout.is_none()) timeout = get_attr(self, N().rpc_default_timeout);
    bool timed = truth(timeout);

    // A registered coroutine function runs as an event-loop task through NewWorker; every other
    // call goes to one of the pools below.
    if (registered && truth(entry_field(entry, rpc::EntryField::is_coro))) {
        py::object started = admitted_at ? admitted_at : rpc::clock_now();
        py::object asyncio = sys_module("asyncio");
        py::object task =
            call_method(asyncio, N().create_task, {call_method(self, N().NewWorker, {obj})});
        // The task stays in _active_tasks until it finishes, when the done callback discards it.
        py::object active = get_attr(self, N().active_tasks);
        call_method(active, N().add, {task});
        call_method(task, N().add_done_callback, {get_attr(active, N().discard)});

        py::object response;
        bool timed_out = false;
        try {
            if (timed) {
                // shield keeps wait_for's timeout from cancelling the task itself; the task is
                // cancelled explicitly once the timeout has been handled.
                py::object shielded = call_method(asyncio, N().shield, {task});
                py::object waiting = call_method(asyncio, N().wait_for, {shielded, timeout});
                response = co_await waiting;
            } else {
                response = co_await task;
            }
        } catch (py::error_already_set& e) {
            // Only a timed call treats asyncio's TimeoutError as a timeout; other Exception
            // subclasses record a failure and are rethrown, and exceptions outside Exception are
            // rethrown without recording.
            if (timed && e.matches(get_attr(asyncio, N().TimeoutError))) {
                timed_out = true;
            } else {
                if (e.matches(PyExc_Exception)) record_metrics(self, name, started, false);
                throw;
            }
        }
        if (timed_out) {
            call_method(task, N().cancel);
            record_metrics(self, name, started, false);
            py::object secs = str_of(timeout);
            log_at(N().error, cat({py::str("RPC "), name, py::str(" timed out after "), secs, py::str("s")}));
            // With a timeout of 5 the client gets "RPC timed out after 5s", answered to the
            // message's callId.
            send_error(self, name, get(obj, N().callId),
                       cat({py::str("RPC timed out after "), secs, py::str("s")}));
            co_return py::none();
        }
        // Success is recorded before the reply is sent, and the reply is awaited whether it goes
        // through the class's own worker_reply or an override.
        record_metrics(self, name, started, true);
        kit::MethodLookup replier(self, rpc::own_members().worker_reply);
        if (replier.own()) {
            co_await rpc::body::worker_reply(self, response);
        } else {
            py::object reply = replier.call({response});
            co_await reply;
        }
        co_return py::none();
    }

    py::object loop = call_method(sys_module("asyncio"), N().get_running_loop);
    py::object future;
    // The process pool is used only when cpu_bound is truthy and cpu_target is set; a cpu_bound
    // entry without a target goes to the thread executor.
    if (registered && truth(entry_field(entry, rpc::EntryField::cpu_bound)) && !entry_field(entry, rpc::EntryField::cpu_target).is_none()) {
        future = call_method(self, N().run_cpu_bound, {loop, entry, obj});
    } else {
        future = call_method(loop, N().run_in_executor,
                             {get_attr(self, N().executor), get_attr(self, N().callPythonFunctionWrapper),
                              obj, loop});
    }
    // The pool roads are not awaited here: callPythonFunction returns right after submitting, and
    // _watch_sync_timeout is given the future to enforce the timeout.
    if (timed)
        call_method(self, N().watch_sync_timeout, {future, name, get(obj, N().callId), timeout});
    co_return py::none();
}

// ---- members ------------------------------------------------------------------------------------

constexpr kit::Signature kCallPythonFunctionSig{"self, obj"};
py::object call_python_function_impl(kit::Call& c) {
    auto [self, obj] = kit::args<kCallPythonFunctionSig, "self", "obj">(c);
    // py(c) wraps the C++ coroutine into the Python awaitable that callPythonFunction returns.
    return call_python_function(self, obj).py(c);
}

constexpr kit::Member kCallPythonFunctionMember{
    "callPythonFunction", kCallPythonFunctionSig, call_python_function_impl, kit::coroutine,
    "Coroutine: check and dispatch one call message.\n\n"
    "Validates the message, applies the per-name rate limit and the login gate, then runs\n"
    "the function: a coroutine function on the event loop, a CPU-bound one in the process\n"
    "pool, any other on the thread pool, each within its timeout.\n\n"
    ":param obj: the decoded call message {\"funcName\", \"args\", \"callId\"}"};

}  // namespace

// Lets other C++ code run the call coroutine directly, without looking up the Python method.
kit::Coro rpc::body::call_python_function(py::object self, py::object obj) {
    return ::call_python_function(self, obj);
}

// The own-method piece links callPythonFunction to OwnMembers::call_python_function, so a
// MethodLookup can recognise the class's own member.
KIT_PIECE(rpc::members(), kCallPythonFunctionMember.name,
          (rpc::own_method_piece<kCallPythonFunctionMember, &rpc::OwnMembers::call_python_function>));
