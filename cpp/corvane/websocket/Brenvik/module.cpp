// Module assembly, shared helpers, and the factory's construction, queries, compression offer
// operations and the module function clean_up.
#include "brenvik.hpp"

namespace brenvik {
namespace {
using namespace kit::pyops;

// The module whose globals the code reads. A deliberately leaked reference: the class and the
// functions may outlive the module object (dropped from sys.modules and imported again, a new
// module object shares them), and they must still find it.
PyObject* g_module = nullptr;

const char* const kModule = "corvane.websocket.Brenvik";

// ---------------------------------------------------------------------------------------------
// Construction: Brenvik(url)
// ---------------------------------------------------------------------------------------------

py::object init(kit::Call& c) {
    py::handle self = c[0];
    py::object url = c.arg(1);
    log(logger(), "info", "starting SUBSCRIBER");

    py::object base = global("WebSocketServerFactory");
    call_method(base, literal("__init__"), {self, url});

    set_attr(self, "protocol", global("WebSocketRPCServerProtocol"));
    for (const char* name : {"service_subscribers", "service_subscriber_callbacks", "clients", "subscriptions"})
        set_attr(self, name, py::dict());
    set_attr(self, "tickcount", py::int_(0));

    py::object zmq = global("zmq");
    set_attr(self, "ctx", get_attr(zmq, "Context")());
    set_attr(self, "poller", get_attr(zmq, "Poller")());
    for (const char* name : {"subscription_pipes", "subscription_peers", "subscription_context"})
        set_attr(self, name, py::dict());

    py::object threading = global("threading");
    set_attr(self, "lock", get_attr(threading, "Lock")());
    set_attr(self, "_pipe_lock", get_attr(threading, "Lock")());
    set_attr(self, "_registry_lock", get_attr(threading, "RLock")());

    // The relay loop, scheduled on the loop current on this thread. The task is kept: the event
    // loop holds its tasks weakly.
    py::object coro = call_method(self, literal("pipe_loop"));
    py::object task;
    try {
        py::object loop = get_attr(global("asyncio"), "get_event_loop")();
        task = call_method(loop, literal("create_task"), {coro});
    } catch (...) {
        PyObject* r = PyObject_CallMethodNoArgs(coro.ptr(), literal("close"));
        if (r) Py_DECREF(r); else PyErr_Clear();
        throw;
    }
    set_attr(self, "_pipe_loop_task", task);
    return py::none();
}

// buildProtocol(addr): a new connection object of `protocol`, built without arguments.
py::object build_protocol(kit::Call& c) { return get_attr(c[0], "protocol")(); }

// subscribed_keys(): the keys of `clients`, in map order. Copying a dict's keys runs no Python
// code, so the copy is one consistent view of the map.
py::object subscribed_keys(kit::Call& c) { return steal(PySequence_List(get_attr(c[0], "clients").ptr())); }

// get_my_service_keys(client): the client's own list in `subscriptions` (not a copy).
py::object get_my_service_keys(kit::Call& c) {
    py::handle self = c[0], client = c[1];
    debug(logger(), "get_my_service_keys %s", {client});
    return get_item(get_attr(self, "subscriptions"), client);
}

py::object compress_attr(const char* name) { return get_attr(sys_module("autobahn.websocket.compress"), name); }

py::object get_compression_offers(kit::Call&) {
    py::list offers;
    offers.append(compress_attr("PerMessageDeflateOffer")());
    return offers;
}

py::object accept_compression_offer(kit::Call& c) {
    if (is_instance(c[1], compress_attr("PerMessageDeflateOffer")))
        return compress_attr("PerMessageDeflateOfferAccept")(c[1]);
    return py::none();
}

// clean_up(aContextToTERMINATE, aListOfSocketsToCLOSE=[]): close each element; a ZeroMQ error,
// a missing close operation or an OS error is logged and the next element follows. The context
// is left alone.
py::object clean_up(kit::Call& c) {
    py::object quiet = py::make_tuple(get_attr(get_attr(global("zmq"), "error"), "ZMQError"),
                                      py::handle(PyExc_AttributeError), py::handle(PyExc_OSError));
    py::object items = steal(PyObject_GetIter(c[1].ptr()));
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

kit::FnOpts module_opts(const char* doc) {
    kit::FnOpts o;
    o.module = kModule;
    o.doc = doc;
    return o;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------------------------

py::module_ module() { return py::reinterpret_borrow<py::module_>(g_module); }

py::object global(const char* name) {
    PyObject* globals = PyModule_GetDict(g_module);
    if (PyObject* g = PyDict_GetItemWithError(globals, literal(name))) return borrow(g);
    if (PyErr_Occurred()) fail();
    return sys_module(name);
}

py::object logger() { return get_attr(module(), "logger"); }

void log(py::handle lg, const char* method, const char* fmt, std::initializer_list<py::handle> args) {
    py::object fn = get_attr(lg, method);
    py::tuple t(1 + args.size());
    t[0] = py::str(fmt);
    size_t i = 1;
    for (py::handle a : args) t[i++] = a;
    steal(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
}

void debug(py::handle lg, const char* fmt, std::initializer_list<py::handle> args) {
    if (kit::is_enabled(lg, 10)) log(lg, "debug", fmt, args);
}

void root_debug(py::handle text) { call_method(global("logging"), literal("debug"), {text}); }

py::object describe(py::handle exc) { return cat({type_name(exc), literal(": "), str_of(exc)}); }

py::object service_key(py::handle service_address, py::handle topic) {
    py::object head = steal(PyNumber_Add(service_address.ptr(), literal("_")));
    return steal(PyNumber_Add(head.ptr(), topic.ptr()));
}

bool holds(py::handle clients, py::handle client) {
    py::object seq = steal(PySequence_Fast(clients.ptr(), "client list must be a sequence"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
        if (items[i] == client.ptr()) return true;
    return false;
}

bool is_zmq_error(const py::error_already_set& e) {
    return e.matches(get_attr(get_attr(global("zmq"), "error"), "ZMQError"));
}

Locked::Locked(py::object lock) : lock_(std::move(lock)) { call_method(lock_, literal("acquire")); }

Locked::~Locked() {
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), literal("release"));
    if (r)
        Py_DECREF(r);
    else
        PyErr_WriteUnraisable(lock_.ptr());
}

py::object factory_lock(py::handle self) { return get_attr(self, "lock"); }
py::object pipe_lock(py::handle self) { return get_attr(self, "_pipe_lock"); }
py::object registry_lock(py::handle self) { return get_attr(self, "_registry_lock"); }

void define_init(kit::ClassBuilder& cls) { cls.method("__init__", "self, url", init); }
void define_build_protocol(kit::ClassBuilder& cls) {
    cls.method("buildProtocol", "self, addr", build_protocol, false,
               "Build the connection object for an accepted connection.\n\n"
               ":param addr: the peer's address (not used)\n"
               ":return: a new object of the factory's protocol class");
}
void define_subscribed_keys(kit::ClassBuilder& cls) {
    cls.method("subscribed_keys", "self", subscribed_keys, false,
               "The service keys (\"<service_address>_<topic>\") that have ever had subscribers.\n\n"
               ":return: a new list, in the order the keys were first subscribed (keys whose last\n"
               "    subscriber left included)");
}
void define_get_my_service_keys(kit::ClassBuilder& cls) {
    cls.method("get_my_service_keys", "self, client", get_my_service_keys, false,
               "The service keys a connection is subscribed to.\n\n"
               ":param client: the connection object\n"
               ":return: the factory's own list of the connection's keys (not a copy)\n"
               ":raises KeyError: for a connection that never subscribed");
}
void define_offers(kit::ClassBuilder& cls) {
    cls.method("get_compression_offers", "self", get_compression_offers, false,
               "The compression offers this side makes.\n\n"
               ":return: a new list with one PerMessageDeflateOffer");
    cls.method("accept_compression_offer", "self, offer", accept_compression_offer, false,
               "Accept a client's permessage-deflate offer.\n\n"
               ":param offer: one compression offer\n"
               ":return: a PerMessageDeflateOfferAccept for a PerMessageDeflateOffer, else None");
}
void define_clean_up(py::module_& m) {
    m.attr("clean_up") = kit::function("clean_up", "aContextToTERMINATE, aListOfSocketsToCLOSE=[]", clean_up,
                                       module_opts("Close the given sockets; errors of the close are logged."));
}

}  // namespace brenvik

PYBIND11_MODULE(Brenvik, m) {
    using namespace brenvik;
    g_module = Py_NewRef(m.ptr());
    m.doc() = "Broadcast factory: ZeroMQ subscriptions relayed to WebSocket connections.";
    // what the module's code uses, as its imports would bind them
    for (const char* dep : {"asyncio", "logging", "threading", "zmq"})
        m.attr(dep) = py::module_::import(dep);
    m.attr("WebSocketServerFactory") = py::module_::import("autobahn.asyncio.websocket").attr("WebSocketServerFactory");
    py::module_::import("autobahn.websocket.compress");
    py::module_::import("autobahn.exception");
    m.attr("WebSocketRPCServerProtocol") = py::module_::import("corvane.websocket.rpc").attr("WebSocketRPCServerProtocol");
    m.attr("zpipe") = py::module_::import("corvane.websocket.zhelpers").attr("zpipe");
    m.attr("logger") = kit::get_logger("corvane.websocket.Brenvik");
    define_clean_up(m);
    define_exit_hook(m);

    kit::ClassBuilder cls(m, "Brenvik",
                          "WebSocket server factory that relays ZeroMQ publications to subscribed connections.\n\n"
                          "Pass the class as ServerFactory to run() or run_ssl(); connections then subscribe\n"
                          "through the factory (self.factory.subscribe(...)) and unsubscribe in onClose.");
    define_init(cls);
    define_build_protocol(cls);
    define_subscribed_keys(cls);
    define_process_subscription(cls);
    define_pipe_loop(cls);
    define_kick_start(cls);
    define_subscribe(cls);
    define_unsubscribe(cls);
    define_unsubscribe_client(cls);
    define_get_my_service_keys(cls);
    define_call_js(cls);
    define_offers(cls);
    m.attr("Brenvik") = cls.build(py::make_tuple(m.attr("WebSocketServerFactory")));
}
