// Assembly of the module: items and class members in the order the module defines them.
#include "rpc.hpp"
#include "own_members.hpp"


namespace rpc {
namespace {

// The order in which module-level items are assembled into the module.
const char* const kModuleOrder[] = {
    "logger",
    "_FuncEntry",
    "_resolve_cpu_bound_target",
    "_run_cpu_bound_job",
    "RPCWorkerError",
    "_RE_PASSWORD_KV",
    "_RE_PASSWORD_QUOTED",
    "is_coroutine",
};

// The order in which class members are assembled into WebSocketRPCServerProtocol.
const char* const kMemberOrder[] = {
    "executor",
    "process_executor",
    "_max_pending_binary",
    "_max_cancelled_streams",
    "rpc_metrics_hook",
    "_record_metrics",
    "_safe_send_error",
    "handler",
    "registerPythonFunctionForRPC",
    "registerPythonCallbackFunctionForRPC",
    "sendSerializedMessage",
    "onMessage",
    "_handle_control",
    "onClose",
    "prepare_stream",
    "send_stream",
    "_send_stream_impl",
    "WorkerReply",
    "send_tracebacks_to_client",
    "WorkerError",
    "NewWorker",
    "_check_rate_limit",
    "_is_authenticated",
    "_validate_input",
    "callPythonFunction",
    "_run_cpu_bound",
    "_reply_or_error",
    "_watch_sync_timeout",
    "callPythonFunctionWrapper",
    "localPythonFunctionCall",
    "callPythonCallbackFunction",
    "callJSFunction",
    "callJSFunctionBinary",
    "callCorvanethonFunction",
    "__init__",
    "getPythonFunctionLibrary",
    "getPythonFunctionLibraryHelp",
    "defaultFunc",
    "_onOpen",
};

}  // namespace

// Allocated once and never deleted, so the remembered functions stay reachable through static
// destruction.
OwnMembers& own_members() {
    static auto* m = new OwnMembers();  // plain pointers to objects never released
    return *m;
}

// Function-local statics are constructed on first use, so KIT_PIECE registrations running in other
// files' static initialisers always find the assembly already built.
kit::Assembly<ModuleItemFn>& items() {
    static kit::Assembly<ModuleItemFn> pieces("corvane.websocket.rpc items");
    return pieces;
}
kit::Assembly<MemberFn>& members() {
    static kit::Assembly<MemberFn> pieces("corvane.websocket.rpc WebSocketRPCServerProtocol members");
    return pieces;
}

// A Disconnected in the module's globals is used first. A lookup error is raised rather than
// ignored, and only a plain absence falls back to autobahn.exception.Disconnected.
py::object disconnected_type() {
    static PyObject* const s_Disconnected = kit::interned("Disconnected");
    static PyObject* const s_exception = kit::interned("autobahn.exception");
    PyObject* globals = PyModule_GetDict(this_module.current());
    if (PyObject* g = PyDict_GetItemWithError(globals, s_Disconnected)) return kit::borrow(g);
    if (PyErr_Occurred()) kit::fail();
    return kit::get_attr(kit::sys_module(s_exception), s_Disconnected);
}

}  // namespace rpc

PYBIND11_MODULE(rpc, m) {
    using namespace rpc;
    // The module is recorded before any item or member is assembled, so those can reach
    // this_module.
    this_module.set(m);
    m.doc() = "WebSocket RPC connection protocol.";
    // what the module uses; a missing one fails the load with its import error
    for (const char* dep : {"json", "datetime", "time", "types", "inspect", "decimal", "traceback", "logging",
                            "asyncio", "re", "collections", "collections.abc", "typing", "concurrent.futures",
                            "functools", "base64", "numpy", "shortuuid", "msgpack", "autobahn.asyncio.websocket",
                            "autobahn.exception"})
        py::module_::import(dep);
    // Module items are in place before the class is built.
    items().assemble(kModuleOrder, m);
    py::object base = py::module_::import("autobahn.asyncio.websocket").attr("WebSocketServerProtocol");
    kit::ClassBuilder cls(m, "WebSocketRPCServerProtocol",
                          "WebSocket connection that serves remote calls of registered Python functions.\n\n"
                          "The WebSocket server factory builds one object per accepted connection. Clients send\n"
                          "call messages {\"funcName\", \"args\", \"callId\"} as JSON text or msgpack binary frames;\n"
                          "every reply is a msgpack binary frame. Coroutine functions run on the event loop,\n"
                          "plain ones on the shared thread pool (executor), CPU-bound ones in the shared process\n"
                          "pool (process_executor). Generator results are streamed; the server can call client\n"
                          "functions (callJSFunction, callJSFunctionBinary, callCorvanethonFunction).");
    members().assemble(kMemberOrder, cls, m);
    // The class gets autobahn's WebSocketServerProtocol as its single base and is bound as a
    // module attribute.
    m.attr("WebSocketRPCServerProtocol") = cls.build(py::make_tuple(base));
}
