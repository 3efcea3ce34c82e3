// Call dispatch: validation, the per-name sliding-window rate limit, the login gate, the
// timeout choice and the three roads (coroutine task, thread pool, process pool).
#include "rpc.hpp"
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

// Name patterns refused in the names of unregistered functions (matched lower-cased).
const char* const kRefusedPatterns[] = {"__", "eval", "exec", "compile", "import"};
constexpr Py_ssize_t kMaxNameLength = 256;

py::object now() { return call_method(sys_module("time"), N->time); }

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

[[noreturn]] void raise_value_error(py::handle text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// ---- _validate_input --------------------------------------------------------------------------

// Whether the lower-cased name holds one of the refused patterns.
bool has_refused_pattern(py::handle name) {
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_IS_ASCII(name.ptr())) {
        std::string lowered(reinterpret_cast<const char*>(PyUnicode_DATA(name.ptr())),
                            PyUnicode_GET_LENGTH(name.ptr()));
        for (char& ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        for (const char* p : kRefusedPatterns)
            if (lowered.find(p) != std::string::npos) return true;
        return false;
    }
    py::object lowered = call_method(name, N->lower);
    for (const char* p : kRefusedPatterns)
        if (contains(lowered, py::str(p))) return true;
    return false;
}

py::object validate_input(py::handle self, py::handle obj) {
    if (!PyDict_Check(obj.ptr())) raise_value_error(py::str("RPC call must be a dictionary"));
    py::object name = item_if_present(obj, N->funcName);
    if (!name) raise_value_error(py::str("RPC call must include 'funcName'"));
    if (!PyUnicode_Check(name.ptr())) raise_value_error(py::str("'funcName' must be a string"));
    if (length(name) > kMaxNameLength)
        raise_value_error(py::str("'funcName' is too long (max 256 characters)"));
    py::object args = item_if_present(obj, N->args);
    if (args && !PyDict_Check(args.ptr()))
        raise_value_error(py::str("'args' must be a dictionary"));
    if (has_refused_pattern(name)) {
        if (contains(get_attr(self, N->switcher), name)) {
            log_at(N->warning, cat({py::str("Potentially dangerous function name detected: "), name}));
        } else {
            log_at(N->warning, cat({py::str("Blocked dangerous unregistered function name: "), name}));
            raise_value_error(cat({py::str("Function name not allowed: "), name}));
        }
    }
    return py::bool_(true);
}

// ---- _check_rate_limit ------------------------------------------------------------------------

// Windows are created per name, so a client choosing ever new names would grow the map without
// bound. Windows whose newest time has left the window are dropped by a sweep of the whole map,
// made when a new window is created and either
//  * the map has doubled since the last sweep (at least kSweepFrom windows), or
//  * the last sweep is more than one window span old (everything it kept may have expired).
// A sweep costs the size of the map; the doubling trigger pays for it with the windows created
// since, the span trigger with the calls that made the windows it finds (each call is counted by
// one such sweep at most, as those sweeps lie a span apart). So a check costs a constant amount
// on average, and every window in the map was admitted a call within the last two spans, or is
// one of at most twice as many as the last sweep found live. A dropped window would have been
// emptied by its next check anyway, so no refusal changes.
constexpr Py_ssize_t kSweepFrom = 64;

// The sweep bookkeeping of one connection, kept beside it (its attributes stay the ones
// applications see) and dropped when the connection is collected. Touched with the GIL held.
struct SweepState {
    PyObject* weakref = nullptr;  // owned; null when the connection cannot be weakly referenced
    PyObject* map = nullptr;      // owned: the map the bookkeeping is about
    PyObject* last = nullptr;     // owned: time of the last sweep
    Py_ssize_t kept = 0;          // windows the last sweep kept
};

std::unordered_map<PyObject*, SweepState>& sweep_table() {
    static auto* t = new std::unordered_map<PyObject*, SweepState>();  // process lifetime
    return *t;
}

// Weak references of collected connections, released at the next table access (not inside their
// own callback).
std::vector<PyObject*>& sweep_garbage() {
    static auto* v = new std::vector<PyObject*>();
    return *v;
}

void release_sweep_garbage() {
    if (sweep_garbage().empty()) return;
    std::vector<PyObject*> refs;
    refs.swap(sweep_garbage());
    for (PyObject* r : refs) Py_XDECREF(r);
}

// The bookkeeping of `self` for the map `calls`, started afresh (as if swept at `t` keeping what
// the map holds now) for a new connection or a replaced map.
SweepState& sweep_state(py::handle self, py::handle calls, py::handle t) {
    release_sweep_garbage();
    auto& table = sweep_table();
    auto it = table.find(self.ptr());
    if (it == table.end()) {
        PyObject* key = self.ptr();
        py::cpp_function forget([key](py::handle ref) {
            auto& tbl = sweep_table();
            auto found = tbl.find(key);
            if (found == tbl.end() || found->second.weakref != ref.ptr()) return;
            PyObject* map = found->second.map;
            PyObject* last = found->second.last;
            sweep_garbage().push_back(found->second.weakref);
            tbl.erase(found);
            Py_XDECREF(map);
            Py_XDECREF(last);
        });
        PyObject* ref = PyWeakref_NewRef(self.ptr(), forget.ptr());
        if (!ref) PyErr_Clear();  // kept for the life of the process then; such classes are rare
        it = table.emplace(key, SweepState{ref, nullptr, nullptr, 0}).first;
    }
    SweepState& st = it->second;
    if (st.map != calls.ptr()) {
        Py_XSETREF(st.map, Py_NewRef(calls.ptr()));
        Py_XSETREF(st.last, Py_NewRef(t.ptr()));
        st.kept = PyDict_GET_SIZE(calls.ptr());
    }
    return st;
}

// Drop every window of `calls` but `keep` whose newest time is older than `cutoff`.
void sweep_expired(py::handle calls, py::handle cutoff, py::handle keep) {
    std::vector<py::object> expired;
    PyObject *key, *window;
    Py_ssize_t pos = 0;
    while (PyDict_Next(calls.ptr(), &pos, &key, &window)) {
        if (key == keep.ptr()) continue;
        Py_ssize_t len = PyObject_Length(window);
        if (len < 0) {  // not a window this code made: leave it alone
            PyErr_Clear();
            continue;
        }
        if (len > 0) {
            PyObject* newest = PySequence_GetItem(window, len - 1);
            if (!newest) {
                PyErr_Clear();
                continue;
            }
            int old = PyObject_RichCompareBool(newest, cutoff.ptr(), Py_LT);
            Py_DECREF(newest);
            if (old <= 0) {
                if (old < 0) PyErr_Clear();
                continue;
            }
        }
        expired.push_back(borrow(key));
    }
    for (auto& k : expired)
        if (PyDict_DelItem(calls.ptr(), k.ptr()) < 0) PyErr_Clear();
}

// After `name` got a new window at time `t`: sweep when one of the triggers says so.
void maybe_sweep(py::handle self, py::handle calls, py::handle t, py::handle cutoff, py::handle name) {
    if (!PyDict_CheckExact(calls.ptr())) return;
    SweepState& st = sweep_state(self, calls, t);
    Py_ssize_t size = PyDict_GET_SIZE(calls.ptr());
    bool doubled = size >= kSweepFrom && size >= 2 * st.kept;
    bool stale = false;
    if (!doubled) {
        int r = PyObject_RichCompareBool(st.last, cutoff.ptr(), Py_LT);
        if (r < 0) PyErr_Clear();  // a clock whose times do not compare: doubling alone
        stale = r > 0;
    }
    if (!doubled && !stale) return;
    sweep_expired(calls, cutoff, name);
    Py_XSETREF(st.last, Py_NewRef(t.ptr()));
    st.kept = PyDict_GET_SIZE(calls.ptr());
}

// The check; `admitted_at` receives its clock reading when it admits the call.
bool check_rate_limit(py::handle self, py::handle name, py::object* admitted_at = nullptr) {
    py::object t = now();
    py::object calls = get_attr(self, N->rate_limit_calls);
    py::object window = get(calls, name);
    bool created = window.is_none();
    if (created) {
        window = call_method(sys_module("collections"), N->deque);
        if (PyObject_SetItem(calls.ptr(), name.ptr(), window.ptr()) < 0) throw py::error_already_set();
    }
    py::object span = get_attr(self, N->rate_limit_window);
    py::object cutoff = steal(PyNumber_Subtract(t.ptr(), span.ptr()));
    while (truth(window)) {
        py::object oldest = steal(PySequence_GetItem(window.ptr(), 0));
        if (!compare(oldest, cutoff, Py_LT)) break;
        call_method(window, N->popleft);
    }
    Py_ssize_t count = length(window);
    py::object count_obj = py::int_(count);
    if (compare(count_obj, get_attr(self, N->rate_limit_max_calls), Py_GE)) {
        log_at(N->warning, cat({py::str("Rate limit exceeded for function "), str_of(name), py::str(": "),
                                str_of(count_obj), py::str(" calls in "), str_of(span), py::str("s")}));
        // an empty window holds nothing a later check needs
        if (count == 0 && PyObject_DelItem(calls.ptr(), name.ptr()) < 0) PyErr_Clear();
        return false;
    }
    call_method(window, N->append, {t});
    if (created) maybe_sweep(self, calls, t, cutoff, name);
    if (admitted_at) *admitted_at = t;
    return true;
}

// ---- _is_authenticated ------------------------------------------------------------------------

py::object is_authenticated(py::handle self) {
    py::object s = find_attr(self, N->Haldimer);
    if (!s || s.is_none()) return py::bool_(false);
    return call_method(s, N->isLoggedIn);
}

// ---- callPythonFunction -----------------------------------------------------------------------

kit::Coro call_python_function(py::object self, py::object obj) {
    py::object invalid;
    try {
        kit::MethodLookup validator(self, rpc::own_members().validate_input);
        if (validator.own())
            validate_input(self, obj);
        else
            validator.call({obj});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        invalid = kit::exc_value(e);
    }
    if (invalid) {
        py::object text = str_of(invalid);
        log_at(N->error, cat({py::str("Input validation failed: "), text}));
        bool is_map = PyDict_Check(obj.ptr());
        py::object name = is_map ? get(obj, N->funcName, N->unknown) : py::object(py::str("unknown"));
        py::object call_id = is_map ? get(obj, N->callId) : py::none();
        send_error(self, name, call_id, cat({py::str("Invalid input: "), text}));
        co_return py::none();
    }

    py::object name = get_item(obj, N->funcName);
    // The clock reading of the class's own rate-limit check also starts the measurement of a
    // coroutine call: only the registry lookup lies between the two readings, unless the login
    // gate asks the session (then the clock is read again after it).
    py::object admitted_at;
    kit::MethodLookup limiter(self, rpc::own_members().check_rate_limit);
    bool admitted = limiter.own() ? check_rate_limit(self, name, &admitted_at) : truth(limiter.call({name}));
    if (!admitted) {
        send_error(self, name, get(obj, N->callId),
                   cat({py::str("Rate limit exceeded for function "), name,
                        py::str(". Please try again later.")}));
        co_return py::none();
    }

    py::object entry = get(get_attr(self, N->switcher), name);
    bool registered = !entry.is_none();
    if (registered && truth(entry_field(entry, rpc::EntryField::requires_auth))) {
        admitted_at = py::object();
        if (!truth(call_method(self, N->is_authenticated))) {
            send_error(self, name, get(obj, N->callId), py::str("Access denied! Login required."));
            co_return py::none();
        }
    }

    py::object timeout = registered ? entry_field(entry, rpc::EntryField::timeout) : py::none();
    if (timeout.is_none()) timeout = get_attr(self, N->rpc_default_timeout);
    bool timed = truth(timeout);

    if (registered && truth(entry_field(entry, rpc::EntryField::is_coro))) {
        py::object started = admitted_at ? admitted_at : now();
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

py::object check_rate_limit_impl(kit::Call& c) {
    return py::bool_(check_rate_limit(c[0], c[1]));
}
py::object is_authenticated_impl(kit::Call& c) { return is_authenticated(c[0]); }
py::object validate_input_impl(kit::Call& c) { return validate_input(c[0], c[1]); }
py::object call_python_function_impl(kit::Call& c) {
    return call_python_function(c.arg(0), c.arg(1)).py(c);
}

void define_check_rate_limit(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("_check_rate_limit", "self, funcName", check_rate_limit_impl);
    rpc::own_members().check_rate_limit = cls.own("_check_rate_limit");
}
void define_is_authenticated(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("_is_authenticated", "self", is_authenticated_impl);
}
void define_validate_input(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("_validate_input", "self, obj", validate_input_impl);
    rpc::own_members().validate_input = cls.own("_validate_input");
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

RPC_MEMBER("_check_rate_limit", define_check_rate_limit);
RPC_MEMBER("_is_authenticated", define_is_authenticated);
RPC_MEMBER("_validate_input", define_validate_input);
RPC_MEMBER("callPythonFunction", define_call_python_function);
