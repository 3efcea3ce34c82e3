// Module assembly, shared helpers, and the factory's construction, queries and the module
// function clean_up.
#include "brenvik.hpp"

#include "compression.hpp"

namespace brenvik {

// A function-local static is built on first call, so a piece that another source adds during its
// own static initialization finds the assembly ready whatever order the sources start in.
kit::Assembly<Definer>& members() {
    static kit::Assembly<Definer> assembly{"corvane.websocket.Brenvik"};
    return assembly;
}

namespace {
using namespace kit::pyops;

// The members of the class, in the order the class defines them.
constexpr const char* kOrder[] = {
    "__init__", "buildProtocol", "subscribed_keys", "process_subscription", "pipe_loop",
    "kick_start_new_service_subscription", "subscribe", "unsubscribe", "unsubscribe_client",
    "get_my_service_keys", "callJSFunction", "get_compression_offers", "accept_compression_offer",
};

// ---------------------------------------------------------------------------------------------
// Construction: Brenvik(url)
// ---------------------------------------------------------------------------------------------

constexpr kit::Signature kInit{"self, url"};

py::object init(kit::Call& c) {
    auto [self, url] = kit::args<kInit, "self", "url">(c);
    this_module.log("info", "starting SUBSCRIBER");

    // The autobahn base's __init__ runs first, with self and url passed explicitly, before any
    // attribute of this class is set.
    py::object base = this_module.global("WebSocketServerFactory");
    call_method(base, literal("__init__"), {self, url});

    set_attr(self, "protocol", this_module.global("WebSocketRPCServerProtocol"));
    for (const char* name : {"service_subscribers", "service_subscriber_callbacks", "clients"})
        set_attr(self, name, py::dict());
    // held weakly: a connection that has closed and is on no key goes, and its entry with it
    set_attr(self, "subscriptions", get_attr(this_module.global("weakref"), "WeakKeyDictionary")());
    // The tick count starts at zero for each factory.
    set_attr(self, "tickcount", py::int_(0));

    py::object zmq = this_module.global("zmq");
    // The factory's own context and poller; each key gets a separate context from its kick-start,
    // and the poller watches the pipe ends registered there.
    set_attr(self, "ctx", get_attr(zmq, "Context")());
    set_attr(self, "poller", get_attr(zmq, "Poller")());
    for (const char* name : {"subscription_pipes", "subscription_peers", "subscription_context"})
        set_attr(self, name, py::dict());

    py::object threading = this_module.global("threading");
    // `lock` and `_pipe_lock` are plain locks and `_registry_lock` is re-entrant, because registry
    // calls nest (subscribe calls kick_start, unsubscribe_client calls unsubscribe).
    set_attr(self, "lock", get_attr(threading, "Lock")());
    set_attr(self, "_pipe_lock", get_attr(threading, "Lock")());
    set_attr(self, "_registry_lock", get_attr(threading, "RLock")());

    // The relay loop, scheduled on the loop current on this thread. The task is kept: the event
    // loop holds its tasks weakly.
    py::object coro = call_method(self, literal("pipe_loop"));
    // If no loop can be had or create_task fails, the coroutine made above is closed so it is not
    // left un-awaited, and the original error is re-raised; an error from that close is cleared so
    // it cannot replace the original.
    py::object task;
    try {
        py::object loop = get_attr(this_module.global("asyncio"), "get_event_loop")();
        task = call_method(loop, literal("create_task"), {coro});
    } catch (...) {
        PyObject* r = PyObject_CallMethodNoArgs(coro.ptr(), literal("close"));
        if (r) Py_DECREF(r); else PyErr_Clear();
        throw;
    }
    // Keeping the task on self stops it from being collected while the factory lives.
    set_attr(self, "_pipe_loop_task", task);
    return py::none();
}

// buildProtocol(addr): a new connection object of `protocol`, built without arguments.
constexpr kit::Signature kBuildProtocol{"self, addr"};
// The protocol class is called with no arguments; addr is accepted only to match the signature.
py::object build_protocol(kit::Call& c) { return get_attr(kit::arg<kBuildProtocol, "self">(c), "protocol")(); }

// subscribed_keys(): the keys of `clients`, in map order. Copying a dict's keys runs no Python
// code, so the copy is one consistent view of the map.
constexpr kit::Signature kSubscribedKeys{"self"};
py::object subscribed_keys(kit::Call& c) {
    // PySequence_List over a dict yields its keys in insertion order, as a fresh list the caller
    // may change.
    return steal(PySequence_List(get_attr(kit::arg<kSubscribedKeys, "self">(c), "clients").ptr()));
}

// get_my_service_keys(client): the client's own list in `subscriptions` (not a copy). A client
// that cannot be weakly referred to never subscribed: the missing-key failure, as for any other.
constexpr kit::Signature kGetMyServiceKeys{"self, client"};
py::object get_my_service_keys(kit::Call& c) {
    auto [self, client] = kit::args<kGetMyServiceKeys, "self", "client">(c);
    debug("get_my_service_keys %s", {client});
    // Such a client would make the WeakKeyDictionary lookup raise TypeError; this raises
    // KeyError(client) instead, the same failure as a client that is missing.
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(client.ptr()))) {
        PyErr_SetObject(PyExc_KeyError, client.ptr());
        fail();
    }
    return get_item(get_attr(self, "subscriptions"), client);
}

// clean_up(aContextToTERMINATE, aListOfSocketsToCLOSE=[]): close each element; a ZeroMQ error,
// a missing close operation or an OS error is logged and the next element follows. The context
// is left alone.
constexpr kit::Signature kCleanUp{"aContextToTERMINATE, aListOfSocketsToCLOSE=[]"};
py::object clean_up(kit::Call& c) {
    // Only these three error types are logged and passed over; any other error, such as
    // KeyboardInterrupt, propagates and leaves the remaining sockets unclosed.
    py::object quiet = py::make_tuple(get_attr(get_attr(this_module.global("zmq"), "error"), "ZMQError"),
                                      py::handle(PyExc_AttributeError), py::handle(PyExc_OSError));
    // The context argument is never read; with the default empty list, nothing is closed.
    py::object items = steal(PyObject_GetIter(kit::arg<kCleanUp, "aListOfSocketsToCLOSE">(c).ptr()));
    // PyIter_Next returns null both at the end and on an iteration error; the check after the loop
    // tells the two apart.
    while (PyObject* raw = PyIter_Next(items.ptr())) {
        py::object sock = steal(raw);
        try {
            call_method(sock, literal("close"));
        } catch (py::error_already_set& e) {
            if (!e.matches(quiet)) throw;
            root_debug(cat({literal("Error closing socket during cleanup: "), describe(kit::exc_value(e))}));
        }
    }
    if (PyErr_Occurred()) fail();
    return py::none();
}

// Each Member bundles the Python name, the signature, the implementation, its kind and the
// docstring; define<> installs exactly one of them.
constexpr kit::Member kInitMember{"__init__", kInit, init, kit::plain,
                                  "Build the factory for url (the server's \"ws://host:port\" or \"wss://\" address,\n"
                                  "handed to autobahn's WebSocketServerFactory), with empty registries, its own ZeroMQ\n"
                                  "context, and the relay loop scheduled on the current event loop. run() and\n"
                                  "run_ssl() build it from ServerFactory=Brenvik."};
constexpr kit::Member kBuildProtocolMember{"buildProtocol", kBuildProtocol, build_protocol, kit::plain,
                                           "Build the connection object for an accepted connection.\n\n"
                                           ":param addr: the peer's address (not used)\n"
                                           ":return: a new object of the factory's protocol class"};
constexpr kit::Member kSubscribedKeysMember{
    "subscribed_keys", kSubscribedKeys, subscribed_keys, kit::plain,
    "The service keys (\"<service_address>_<topic>\") that have ever had subscribers.\n\n"
    ":return: a new list, in the order the keys were first subscribed (keys whose last\n"
    "    subscriber left included)"};
constexpr kit::Member kGetMyServiceKeysMember{"get_my_service_keys", kGetMyServiceKeys, get_my_service_keys,
                                              kit::plain,
                                              "The service keys a connection is subscribed to.\n\n"
                                              ":param client: the connection object\n"
                                              ":return: the factory's own list of the connection's keys (not a copy)\n"
                                              ":raises KeyError: for a connection that never subscribed"};

// These are functions of the module, not members of the class.
const kit::Member kFunctions[] = {
    {"clean_up", kCleanUp, clean_up, kit::plain, "Close the given sockets; errors of the close are logged."},
};

}  // namespace

// Each piece is registered under its name; kOrder, not the order of these lines, fixes where the
// member lands in the class. The two compression members come ready-made from kit.
KIT_PIECE(members(), kInitMember.name, define<kInitMember>);
KIT_PIECE(members(), kBuildProtocolMember.name, define<kBuildProtocolMember>);
KIT_PIECE(members(), kSubscribedKeysMember.name, define<kSubscribedKeysMember>);
KIT_PIECE(members(), kGetMyServiceKeysMember.name, define<kGetMyServiceKeysMember>);
KIT_PIECE(members(), kit::kGetCompressionOffers.name, define<kit::kGetCompressionOffers>);
KIT_PIECE(members(), kit::kAcceptCompressionOffer.name, define<kit::kAcceptCompressionOffer>);

// ---------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------

void debug(const char* fmt, std::initializer_list<py::handle> args) {
    // 10 is logging.DEBUG; when the logger is not enabled for it, no formatting and no logging
    // call takes place.
    if (kit::is_enabled(this_module.logger(), 10)) this_module.log("debug", fmt, args);
}

// logging.debug is the module-level function, so the text goes to the root logger, not to this
// module's logger.
void root_debug(py::handle text) { call_method(this_module.global("logging"), literal("debug"), {text}); }

// For example, ValueError("bad") gives "ValueError: bad".
py::object describe(py::handle exc) { return cat({type_name(exc), literal(": "), str_of(exc)}); }

py::object service_key(py::handle service_address, py::handle topic) {
    py::object head = steal(PyNumber_Add(service_address.ptr(), literal("_")));
    return steal(PyNumber_Add(head.ptr(), topic.ptr()));
}

Py_ssize_t index_of(py::handle clients, py::handle client) {
    // PySequence_Fast returns a list or tuple as is and copies any other iterable into a list; a
    // non-sequence raises TypeError with the given text.
    py::object seq = steal(PySequence_Fast(clients.ptr(), "client list must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    // Matching is by identity, not ==, and the first match wins.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (items[i] == client.ptr()) return i;
    return -1;
}

bool is_zmq_error(const py::error_already_set& e) {
    // zmq.error.ZMQError is looked up afresh on each call.
    return e.matches(get_attr(get_attr(this_module.global("zmq"), "error"), "ZMQError"));
}

py::object factory_lock(py::handle self) { return get_attr(self, "lock"); }
py::object pipe_lock(py::handle self) { return get_attr(self, "_pipe_lock"); }
py::object registry_lock(py::handle self) { return get_attr(self, "_registry_lock"); }

}  // namespace brenvik

PYBIND11_MODULE(Brenvik, m) {
    using namespace brenvik;
    // The module must be recorded before anything below uses this_module's globals or logger.
    this_module.set(m);
    m.doc() = "Broadcast factory: ZeroMQ subscriptions relayed to WebSocket connections.";
    // what the module's code uses, as its imports would bind them
    for (const char* dep : {"asyncio", "logging", "threading", "weakref", "zmq"})
        m.attr(dep) = kit::import(dep);
    m.attr("WebSocketServerFactory") = kit::import_from("autobahn.asyncio.websocket", "WebSocketServerFactory");
    // These two are imported only so that they are loaded; no name is bound to them.
    kit::import("autobahn.websocket.compress");
    kit::import("autobahn.exception");
    m.attr("WebSocketRPCServerProtocol") = kit::import_from("corvane.websocket.rpc", "WebSocketRPCServerProtocol");
    m.attr("zpipe") = kit::import_from("corvane.websocket.zhelpers", "zpipe");
    m.attr("logger") = kit::get_logger(this_module.name());
    kit::define_functions(m, kFunctions, this_module);
    // The exit hook is defined before the class is built.
    define_exit_hook(m);

    kit::ClassBuilder cls(m, "Brenvik",
                          "WebSocket server factory that relays ZeroMQ publications to subscribed connections.\n\n"
                          "Pass the class as ServerFactory to run() or run_ssl(); connections then subscribe\n"
                          "through the factory (self.factory.subscribe(...)) and unsubscribe in onClose.");
    // The class is assembled in kOrder, from the pieces every source registered.
    members().assemble(kOrder, cls);
    // The built class has autobahn's WebSocketServerFactory as its only base.
    m.attr("Brenvik") = cls.build(py::make_tuple(m.attr("WebSocketServerFactory")));
}
