// Call dispatch: admission (admission.cpp), the timeout choice and the three roads (coroutine
// task, thread pool, process pool).
#include "admission.hpp"
#include "entry_fields.hpp"
#include "members.hpp"

#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace {
namespace py = pybind11;
using namespace kit::pyops;

struct Names {
    PyObject *funcName, *callId, *args, *lower, *popleft, *append, *add, *discard, *cancel,
        *add_done_callback, *time, *create_task, *wait_for, *shield, *TimeoutError,
        *get_running_loop, *run_in_executor, *deque, *warning, *error, *ok, *Haldimer, *isLoggedIn,
        *switcher, *requires_auth, *timeout, *is_coro, *cpu_bound, *cpu_target,
        *rate_limit_calls, *rate_limit_window, *rate_limit_max_calls, *rpc_default_timeout,
        *active_tasks, *executor, *validate_input, *check_rate_limit, *is_authenticated,
        *safe_send_error, *record_metrics, *NewWorker, *WorkerReply, *run_cpu_bound,
        *watch_sync_timeout, *callPythonFunctionWrapper, *unknown, *ok_kwnames;
};
Names* N = nullptr;

void init_names() {
    if (N) return;
    N = new Names{
        interned("funcName"), interned("callId"), interned("args"), interned("lower"),
        interned("popleft"), interned("append"), interned("add"), interned("discard"), interned("cancel"),
        interned("add_done_callback"), interned("time"), interned("create_task"), interned("wait_for"),
        interned("shield"), interned("TimeoutError"), interned("get_running_loop"),
        interned("run_in_executor"), interned("deque"), interned("warning"), interned("error"),
        interned("ok"), interned("Haldimer"), interned("isLoggedIn"), interned("switcher"),
        interned("requires_auth"), interned("timeout"), interned("is_coro"), interned("cpu_bound"),
        interned("cpu_target"), interned("_rate_limit_calls"), interned("_rate_limit_window"),
        interned("_rate_limit_max_calls"), interned("rpc_default_timeout"), interned("_active_tasks"),
        interned("executor"), interned("_validate_input"), interned("_check_rate_limit"),
        interned("_is_authenticated"), interned("_safe_send_error"), interned("_record_metrics"),
        interned("NewWorker"), interned("WorkerReply"), interned("_run_cpu_bound"),
        interned("_watch_sync_timeout"), interned("callPythonFunctionWrapper"), interned("unknown"),
        nullptr};
    N->ok_kwnames = PyTuple_Pack(1, N->ok);
    if (!N->ok_kwnames) throw py::error_already_set();
}

void log_at(PyObject* level_method, py::handle msg) {
    call_method(rpc::logger(), level_method, {msg});
}

void send_error(py::handle self, py::handle name, py::handle call_id, py::handle text) {
    call_method(self, N->safe_send_error, {name, call_id, text, py::handle(Py_True)});
}

// self._record_metrics(name, started, ok=ok)
void record_metrics(py::handle self, py::handle name, py::handle started, bool ok) {
    kit::MethodLookup recorder(self, rpc::own_members().record_metrics);
    if (recorder.own())
        rpc::body::record_metrics(self, name, started, ok ? Py_True : Py_False);
    else
        recorder.call({name, started, ok ? Py_True : Py_False}, N->ok_kwnames);
}

// ---- callPythonFunction -----------------------------------------------------------------------

kit::Coro call_python_function(py::object self, py::object obj) {
    rpc::Admitted call;
    if (!rpc::admit(self, obj, py::handle(), rpc::Road::call, call)) co_return py::none();
    py::object& name = call.name;
    py::object& entry = call.entry;
    bool registered = !entry.is_none();
    // The clock reading of the class's own rate-limit check also starts the measurement of a
    // coroutine call: only the registry lookup lies between the two readings, unless the login
    // gate asks the session (then the clock is read again after it).
    py::object& admitted_at = call.admitted_at;

    py::object timeout = registered ? entry_field(entry, rpc::EntryField::timeout) : py::none();
    if (timeout.is_none()) timeout = get_attr(self, N->rpc_default_timeout);
    bool timed = truth(timeout);

    if (registered && truth(entry_field(entry, rpc::EntryField::is_coro))) {
        py::object started = admitted_at ? admitted_at : rpc::clock_now();
        py::object asyncio = sys_module("asyncio");
        py::object task =
            call_method(asyncio, N->create_task, {call_method(self, N->NewWorker, {obj})});
        py::object active = get_attr(self, N->active_tasks);
        call_method(active, N->add, {task});
        call_method(task, N->add_done_callback, {get_attr(active, N->discard)});

        py::object response;
        bool timed_out = false;
        try {
            if (timed) {
                py::object shielded = call_method(asyncio, N->shield, {task});
                py::object waiting = call_method(asyncio, N->wait_for, {shielded, timeout});
                response = co_await waiting;
            } else {
                response = co_await task;
            }
        } catch (py::error_already_set& e) {
            if (timed && e.matches(get_attr(asyncio, N->TimeoutError))) {
                timed_out = true;
            } else {
                if (e.matches(PyExc_Exception)) record_metrics(self, name, started, false);
                throw;
            }
        }
        if (timed_out) {
            call_method(task, N->cancel);
            record_metrics(self, name, started, false);
            py::object secs = str_of(timeout);
            log_at(N->error, cat({py::str("RPC "), name, py::str(" timed out after "), secs, py::str("s")}));
            send_error(self, name, get(obj, N->callId),
                       cat({py::str("RPC timed out after "), secs, py::str("s")}));
            co_return py::none();
        }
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

    py::object loop = call_method(sys_module("asyncio"), N->get_running_loop);
    py::object future;
    if (registered && truth(entry_field(entry, rpc::EntryField::cpu_bound)) && !entry_field(entry, rpc::EntryField::cpu_target).is_none()) {
        future = call_method(self, N->run_cpu_bound, {loop, entry, obj});
    } else {
        future = call_method(loop, N->run_in_executor,
                             {get_attr(self, N->executor), get_attr(self, N->callPythonFunctionWrapper),
                              obj, loop});
    }
    if (timed)
        call_method(self, N->watch_sync_timeout, {future, name, get(obj, N->callId), timeout});
    co_return py::none();
}

// ---- members ------------------------------------------------------------------------------------

py::object call_python_function_impl(kit::Call& c) {
    return call_python_function(c.arg(0), c.arg(1)).py(c);
}

void define_call_python_function(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("callPythonFunction", "self, obj", call_python_function_impl, true,
               "Coroutine: check and dispatch one call message.\n\n"
               "Validates the message, applies the per-name rate limit and the login gate, then runs\n"
               "the function: a coroutine function on the event loop, a CPU-bound one in the process\n"
               "pool, any other on the thread pool, each within its timeout.\n\n"
               ":param obj: the decoded call message {\"funcName\", \"args\", \"callId\"}");
    rpc::own_members().call_python_function = cls.own("callPythonFunction");
}

}  // namespace

kit::Coro rpc::body::call_python_function(py::object self, py::object obj) {
    return ::call_python_function(self, obj);
}

RPC_MEMBER("callPythonFunction", define_call_python_function);
