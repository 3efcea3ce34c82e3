// The connection object's own state: the module logger, the registry record, the coroutine test,
// the process-wide pools and class settings, the constructor, function registration, the two
// built-in RPC functions, the answer to unregistered names and connection close.
#include "rpc.hpp"
#include "entry_fields.hpp"
#include "args.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <vector>
#include <utility>

namespace rpc {

// Keeps the RPC connection class's registry of client-callable functions, together with the module
// items and class settings around it. Each KIT_PIECE at the end hands one define function or one
// method row to items() or members(), and module.cpp runs them in its own order. The constructor
// calls the base __init__, creates the per-connection containers, then registers the two library
// functions through registerPythonFunctionForRPC. That method inspects a callable once and stores
// a _FuncEntry record under its name in self.switcher. onClose runs the base handler, then cancels
// the tasks held in _active_tasks and _streaming_tasks and stops the Haldimer object.
py::object super_of(py::handle self, PyObject* fn, const char* name) {
    py::object owner;
    py::tuple mro = py::reinterpret_borrow<py::tuple>(Py_TYPE(self.ptr())->tp_mro);
    // The loop never breaks, so a later match overwrites an earlier one. With the same native
    // function object stored in a class B and in its base A, owner ends as A, the later class of
    // the MRO.
    for (py::handle k : mro) {
        PyObject* d = reinterpret_cast<PyTypeObject*>(k.ptr())->tp_dict;
        if (d && PyDict_GetItemString(d, name) == fn) owner = py::reinterpret_borrow<py::object>(k);
    }
    // No class in the MRO holds fn itself, for example when a subclass wraps the method, so the
    // protocol class named by the module global is used as super's first argument.
    if (!owner) owner = this_module.global("WebSocketRPCServerProtocol");
    // Calling the super type with (owner, self) is the C form of super(owner, self). The caller
    // then reads the wanted attribute from the returned proxy.
    return kit::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), owner.ptr(),
                                                   self.ptr(), nullptr));
}

namespace {

constexpr const char* kModule = "corvane.websocket.rpc";

using namespace kit::pyops;

// ---- module items ----

void define_logger(py::module_& m) {
    // The logger is named after the module path, so logging configuration made for that name
    // applies to every message logged here.
    m.attr("logger") = kit::import("logging").attr("getLogger")(kModule);
}

void define_func_entry(py::module_& m) {
    py::object namedtuple = kit::import("collections").attr("namedtuple");
    // This order is the positional order of _FuncEntry, which register_function relies on when it
    // builds a record.
    static const char* const kFields[] = {"func", "is_coro", "wants_session_id", "cpu_bound", "requires_auth",
                                          "timeout", "cpu_target"};
    py::list fields;
    for (const char* f : kFields) fields.append(f);
    // The three defaults bind to the last three fields. _FuncEntry(f, c, s, cb) therefore gets
    // requires_auth False, timeout None and cpu_target None.
    py::object cls = namedtuple("_FuncEntry", fields, py::arg("defaults") = py::make_tuple(false, py::none(), py::none()),
                                py::arg("module") = kModule);
    // The 7 is the number of names in kFields and must change along with that array.
    remember_entry_class(cls, kFields, 7);
    m.attr("_FuncEntry") = cls;
}

// is_coroutine(func): a coroutine function, or a function whose only annotation is the return
// annotation typing.Coroutine (its result is awaited).
constexpr kit::Signature kIsCoroutine{"func"};

py::object is_coroutine(kit::Call& c) {
    py::object func = kit::arg<kIsCoroutine, "func">(c);
    py::module_ inspect = kit::import("inspect");
    // A native coroutine function is recognised without reading its annotations.
    if (truth(inspect.attr("iscoroutinefunction")(func))) return py::bool_(true);
    // getfullargspec raises TypeError for a callable it cannot inspect, and that error leaves this
    // function.
    py::object annotations = inspect.attr("getfullargspec")(func).attr("annotations");
    py::dict only_return;
    only_return["return"] = kit::import("typing").attr("Coroutine");
    // The whole annotations dict must equal {'return': typing.Coroutine}. Any parameter
    // annotation, or a different return annotation, gives False.
    return py::bool_(truth(steal(PyObject_RichCompare(annotations.ptr(), only_return.ptr(), Py_EQ))));
}

const kit::Member kFunctions[] = {
    {"is_coroutine", kIsCoroutine, is_coroutine, kit::plain,
     "True when calls of `func` give an awaitable: a coroutine function, or a function whose only\n"
     "annotation is the return annotation typing.Coroutine."},
};

void define_is_coroutine(py::module_& m) { kit::define_functions(m, kFunctions, this_module); }

// ---- class settings ----

void define_executor(kit::ClassBuilder& cls, py::module_&) {
    py::object pool = kit::import("concurrent.futures").attr("ThreadPoolExecutor");
    // This is a class attribute built once when the class is assembled, so every connection shares
    // the same 20 threads.
    cls.attr("executor", pool(py::arg("max_workers") = 20));
}

// Worker processes are forked from the server: without this they would keep every socket the
// server had open at that moment (the listening socket, client connections) for their whole
// life, and a connection the server closes would never see its end. The pool's own channels are
// pipes, not sockets, so they stay.
PyObject* close_inherited_sockets(PyObject*, PyObject*) {
    // Descriptors are collected first and closed only after closedir. Closing while readdir walks
    // the directory could otherwise close the directory's own descriptor under it.
    std::vector<int> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            // Skips the "." and ".." entries.
            if (e->d_name[0] == '.') continue;
            int fd = std::atoi(e->d_name);
            // Standard input, output and error (0 to 2) are kept, as is the descriptor the listing
            // itself holds open.
            if (fd > 2 && fd != dirfd(d)) fds.push_back(fd);
        }
        closedir(d);
    }
    for (int fd : fds) {
        struct stat st;
        // Only sockets are closed; pipes and files stay open. A descriptor that fstat cannot read
        // is left alone.
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) close(fd);
    }
    Py_RETURN_NONE;
}
PyMethodDef close_inherited_sockets_def = {"_close_inherited_sockets", close_inherited_sockets, METH_NOARGS,
                                           nullptr};

void define_process_executor(kit::ClassBuilder& cls, py::module_& m) {
    // The native function is added to the module and then read back as a module attribute, so that
    // the pool gets it as an initializer each worker runs once at start.
    kit::add_picklable(m, &close_inherited_sockets_def);
    cls.attr("process_executor", kit::import("concurrent.futures").attr("ProcessPoolExecutor")(
                                     py::arg("initializer") = m.attr("_close_inherited_sockets")));
}

// Like the other class settings below, this is a class attribute. Every connection sees 64 unless
// an instance or subclass sets its own value.
void define_max_pending_binary(kit::ClassBuilder& cls, py::module_&) {
    cls.attr("_max_pending_binary", py::int_(64));
}

void define_max_cancelled_streams(kit::ClassBuilder& cls, py::module_&) {
    cls.attr("_max_cancelled_streams", py::int_(1024));
}

void define_metrics_hook(kit::ClassBuilder& cls, py::module_&) { cls.attr("rpc_metrics_hook", py::none()); }

void define_send_tracebacks(kit::ClassBuilder& cls, py::module_&) {
    cls.attr("send_tracebacks_to_client", py::bool_(false));
}

// ---- registration ----

// registerPythonFunctionForRPC(self, funcName, func, cpu_bound=False, requires_auth=False,
// timeout=None): inspect `func` once and store its record in self.switcher.
constexpr kit::Signature kRegisterPythonFunctionForRPCSig{
    "self, funcName, func, cpu_bound=False, requires_auth=False, timeout=None"};
py::object register_function(kit::Call& c) {
    auto [self, func_name, func] = kit::args<kRegisterPythonFunctionForRPCSig, "self", "funcName", "func">(c);
    auto [cpu_bound, requires_auth, timeout] =
        kit::args<kRegisterPythonFunctionForRPCSig, "cpu_bound", "requires_auth", "timeout">(c);
    py::module_ inspect = kit::import("inspect");

    // is_coroutine is looked up in the module globals at call time, so replacing that global
    // changes how later registrations are classified.
    py::object is_coro = this_module.global("is_coroutine")(func);
    py::object args = inspect.attr("getfullargspec")(func).attr("args");
    // Only the second positional parameter counts. For a bound method def f(self, session_id, x)
    // the args are ['self', 'session_id', 'x'], giving True. For def f(session_id) the list has
    // one name, giving False.
    bool wants_session_id = py::len(args) >= 2 && py::object(args[py::int_(1)]).equal(py::str("session_id"));

    // An explicit timeout wins. Otherwise an _rpc_timeout attribute found on func replaces None,
    // and a func without one keeps None.
    if (timeout.is_none()) {
        py::object mark = find_attr(func, "_rpc_timeout");
        if (mark) timeout = std::move(mark);
    }

    py::object cpu_target = py::none();
    if (truth(cpu_bound)) {
        // A bound method is unwrapped to its underlying function, because module and qualified
        // name identify the plain function.
        py::object raw = find_attr(func, "__func__");
        if (!raw) raw = func;
        try {
            py::object mod_name = raw.attr("__module__");
            py::object qualname = raw.attr("__qualname__");
            py::object resolved = this_module.global("_resolve_cpu_bound_target")(mod_name, qualname);
            // The lookup must give back this very object. A different object raises ValueError
            // here, which the handler below turns into the thread-pool fallback, the same as any
            // failed lookup.
            if (!resolved.is(raw)) {
                PyErr_SetString(PyExc_ValueError, "resolved object is not the registered function");
                fail();
            }
            py::object is_method = inspect.attr("ismethod")(func);
            cpu_target = py::make_tuple(mod_name, qualname, is_method);
        } catch (py::error_already_set& e) {
            // Only Exception subclasses fall back. KeyboardInterrupt or SystemExit still
            // propagate, and nothing is registered then.
            if (!kit::is_exception(e)) throw;
            py::str text(
                "@cpu_bound {} cannot be resolved in a worker process ({}); it must be a module-level def or "
                "a plain class-level method. Falling back to the shared thread pool.");
            py::object msg = text.format(func_name, kit::exc_value(e));
            this_module.logger().attr("warning")(msg);
            // The record is stored as not CPU-bound and without a target, so its calls go to the
            // thread pool.
            cpu_bound = py::bool_(false);
            cpu_target = py::none();
        }
    }

    // The arguments follow the field order of kFields.
    py::object entry = this_module.global("_FuncEntry")(func, is_coro, py::bool_(wants_session_id), cpu_bound,
                                                        requires_auth, timeout, cpu_target);
    // A name that is already registered has its record replaced.
    set_item(self.attr("switcher"), func_name, entry);
    return py::none();
}

constexpr kit::Member kRegisterPythonFunctionForRPCMember{
    "registerPythonFunctionForRPC", kRegisterPythonFunctionForRPCSig, register_function, kit::plain,
    "Register `func` for clients under the name `funcName` (an entry of that name is replaced).\n\n"
    ":param funcName: the name clients call\n"
    ":param func: any callable whose signature inspect can read\n"
    ":param cpu_bound: run calls in the process pool (falls back to the thread pool, with a\n"
    "    warning, when the function cannot be found again by module and qualified name)\n"
    ":param requires_auth: only a logged-in session may call it\n"
    ":param timeout: seconds a call may take; None takes the function's corvane_timeout mark\n"
    ":raises TypeError: when the signature of `func` cannot be read (nothing is registered)"};

// ---- constructor ----

constexpr kit::Signature kInitSig{"self"};
py::object construct(kit::Call& c) {
    py::object self = kit::arg<kInitSig, "self">(c);
    // The base initialiser runs before any attribute is set here, so base-class state exists
    // first.
    super_of(self, c.fn, "__init__").attr("__init__")();

    py::module_ collections = kit::import("collections");
    // switcher must exist before the registrations below, which write into it.
    set_attr(self, "switcher", py::dict());
    set_attr(self, "callbacks", py::dict());
    set_attr(self, "_pending_binary", collections.attr("deque")());
    set_attr(self, "_active_tasks", py::set());
    set_attr(self, "_timed_out_calls", py::set());
    set_attr(self, "_cancelled_streams", py::set());
    set_attr(self, "_streaming_tasks", py::set());
    set_attr(self, "rpc_default_timeout", py::none());
    set_attr(self, "stream_delay_ms", py::int_(0));

    // The method is taken from self, so a subclass's override of registerPythonFunctionForRPC also
    // handles the built-in entries.
    py::object reg = self.attr("registerPythonFunctionForRPC");
    reg("getPythonFunctionLibrary", self.attr("getPythonFunctionLibrary"));
    reg("getPythonFunctionLibraryHelp", self.attr("getPythonFunctionLibraryHelp"));

    // Default rate-limit settings: 100 calls per window of 60, with an empty record of calls.
    set_attr(self, "_rate_limit_calls", py::dict());
    set_attr(self, "_rate_limit_window", py::int_(60));
    set_attr(self, "_rate_limit_max_calls", py::int_(100));
    return py::none();
}

constexpr kit::Member kInitMember{"__init__", kInitSig, construct};

// ---- built-in RPC functions ----

// The registry's (name, entry) pairs, taken in one step: pool threads read the registry while
// the event-loop thread may register more.
py::list registry_items(py::handle self) {
    // switcher.items() is a live view. PySequence_List copies it in one C call, so a registration
    // made from another thread cannot change the list while it is walked.
    py::object items = self.attr("switcher").attr("items")();
    py::object list = steal(PySequence_List(items.ptr()));
    return py::reinterpret_borrow<py::list>(list);
}

constexpr kit::Signature kGetPythonFunctionLibrarySig{"self"};
py::object function_library(kit::Call& c) {
    py::object getfullargspec = kit::import("inspect").attr("getfullargspec");
    py::dict out;
    for (py::handle pair : registry_items(kit::arg<kGetPythonFunctionLibrarySig, "self">(c))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // Each name maps to its parameter names. A bound method keeps 'self' in that list, so
        // getPythonFunctionLibrary itself maps to ['self'].
        out[kv[0]] = getfullargspec(kv[1].attr("func")).attr("args");
    }
    return out;
}

constexpr kit::Signature kGetPythonFunctionLibraryHelpSig{"self"};
py::object function_library_help(kit::Call& c) {
    py::dict out;
    for (py::handle pair : registry_items(kit::arg<kGetPythonFunctionLibraryHelpSig, "self">(c))) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        // A function without a docstring maps to None.
        out[kv[0]] = kv[1].attr("func").attr("__doc__");
    }
    return out;
}

constexpr const char* kLibraryDoc =
    "\n        Server python functions signatures\n"
    "        :return: Returns a dictionary of server functions registered for client access as keys and its "
    "arguments array as value\n        ";
constexpr const char* kLibraryHelpDoc =
    "\n        Server python function help\n"
    "        :return: This function returns a dictionary of python functions where key is function name and "
    "value is function __doc__ string.\n        ";

constexpr kit::Member kGetPythonFunctionLibraryMember{
    "getPythonFunctionLibrary", kGetPythonFunctionLibrarySig, function_library, kit::plain,
    kLibraryDoc};

constexpr kit::Member kGetPythonFunctionLibraryHelpMember{
    "getPythonFunctionLibraryHelp", kGetPythonFunctionLibraryHelpSig, function_library_help, kit::plain,
    kLibraryHelpDoc};

// An unregistered name gets this text as its result; no exception is raised.
py::object default_func(kit::Call&) { return py::str("Python function Not Implemented!"); }

constexpr kit::Member kDefaultFuncMember{"defaultFunc", "self", default_func, kit::plain,
    "Stand-in for a called name that is not registered.\n\n"
    ":return: the text \"Python function Not Implemented!\""};

// ---- connection close ----

// Cancel this connection's tasks and stop its session object; the base handler runs first and
// its failure is raised after the clean-up.
void close_cleanup(py::handle self) {
    // find_attr tolerates a missing attribute, for a connection whose __init__ never reached the
    // point where it is set.
    py::object active = find_attr(self, "_active_tasks");
    if (!active) active = py::set();
    // The set is copied to a list before the loop, so any change to the set during the loop cannot
    // break the iteration. cancel() is requested even on finished tasks, where it has no effect.
    for (py::handle task : py::list(active)) task.attr("cancel")();

    py::object streaming = find_attr(self, "_streaming_tasks");
    if (!streaming) streaming = py::set();
    for (py::handle task : py::list(streaming))
        if (!truth(task.attr("done")())) task.attr("cancel")();

    py::object session = find_attr(self, "Haldimer");
    if (session && !session.is_none()) {
        try {
            session.attr("stop")();
        } catch (py::error_already_set& e) {
            // A BaseException from stop() propagates. An ordinary exception is only logged, so
            // disconnect clean-up completes.
            if (!kit::is_exception(e)) throw;
            kit::log_exc(this_module.logger(), "Error closing session state on disconnect", kit::exc_value(e));
        }
    }
}

constexpr kit::Signature kOnCloseSig{"self, wasClean, code, reason"};
py::object on_close(kit::Call& c) {
    py::object self = kit::arg<kOnCloseSig, "self">(c);
    std::exception_ptr failed;
    try {
        // Reading the arguments happens inside the try as well, so even a bad call still reaches
        // the clean-up.
        auto [wasClean, code, reason] = kit::args<kOnCloseSig, "wasClean", "code", "reason">(c);
        super_of(self, c.fn, "onClose").attr("onClose")(wasClean, code, reason);
    } catch (...) {
        failed = std::current_exception();
    }
    // The clean-up runs whether or not the base handler failed.
    close_cleanup(self);
    // The base handler's exception is raised only after the clean-up, with its original type.
    if (failed) std::rethrow_exception(failed);
    return py::none();
}

constexpr kit::Member kOnCloseMember{"onClose", kOnCloseSig, on_close, kit::plain,
    "Called by the WebSocket library when the connection has closed.\n\n"
    "Runs the base handler, then requests cancellation of the connection's running tasks and\n"
    "streams and stops its session object (Haldimer); the base handler's exception, if any,\n"
    "is raised after that clean-up."};

}  // namespace

// Module items: each name here must appear in module.cpp's order, or loading fails.
KIT_PIECE(rpc::items(), "logger", define_logger);
KIT_PIECE(rpc::items(), "_FuncEntry", define_func_entry);
KIT_PIECE(rpc::items(), "is_coroutine", define_is_coroutine);

KIT_PIECE(rpc::members(), "executor", define_executor);
KIT_PIECE(rpc::members(), "process_executor", define_process_executor);
KIT_PIECE(rpc::members(), "_max_pending_binary", define_max_pending_binary);
KIT_PIECE(rpc::members(), "_max_cancelled_streams", define_max_cancelled_streams);
KIT_PIECE(rpc::members(), "rpc_metrics_hook", define_metrics_hook);
KIT_PIECE(rpc::members(), "send_tracebacks_to_client", define_send_tracebacks);
// Each method row becomes a class member through method_piece, one row per piece.
KIT_PIECE(rpc::members(), kRegisterPythonFunctionForRPCMember.name,
          rpc::method_piece<kRegisterPythonFunctionForRPCMember>);
KIT_PIECE(rpc::members(), kOnCloseMember.name, rpc::method_piece<kOnCloseMember>);
KIT_PIECE(rpc::members(), kInitMember.name, rpc::method_piece<kInitMember>);
KIT_PIECE(rpc::members(), kGetPythonFunctionLibraryMember.name, rpc::method_piece<kGetPythonFunctionLibraryMember>);
KIT_PIECE(rpc::members(), kGetPythonFunctionLibraryHelpMember.name,
          rpc::method_piece<kGetPythonFunctionLibraryHelpMember>);
KIT_PIECE(rpc::members(), kDefaultFuncMember.name, rpc::method_piece<kDefaultFuncMember>);

}  // namespace rpc
