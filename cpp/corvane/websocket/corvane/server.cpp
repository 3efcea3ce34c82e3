// Server start (run / run_ssl), the permessage-deflate accept functions and
// SafariEnabledServerFactory.
#include "boot.hpp"
#include "compression.hpp"

namespace boot {
namespace {
using namespace pybind11::literals;

// accept(offers) / accept_offer(offers): accept the first permessage-deflate offer.
constexpr kit::Signature kAccept{"offers"};
// Reads the single "offers" argument and returns whatever kit::accept_deflate makes of it; both
// accept and accept_offer in kFunctions bind this one function, so the two names behave
// identically.
py::object accept(kit::Call& c) { return kit::accept_deflate(kit::arg<kAccept, "offers">(c)); }

// The arguments of run / run_ssl (the PEM files only for run_ssl).
struct ServeArgs {
    // The options are kept as the Python objects the caller passed; whether a falsy value (0,
    // None, empty) switches an option off is decided by the truth tests in the set_*_options
    // helpers.
    py::object ip, port, factory_cls, max_message_size, allowed_origins, keepalive_interval, keepalive_timeout;
    // Only run_ssl fills the PEM paths; serve reads them only when tls is set, so for run they
    // stay None and are never used.
    py::object private_pem_file = py::none(), fullchain_pem_file = py::none();
};

// The options common to run and run_ssl, by name.
template <kit::Signature S>
ServeArgs serve_args(const kit::Call& c) {
    // The template parameter lets the same seven names be read from either kRun or kRunSsl, whose
    // positions differ because run_ssl puts the two PEM files before ServerFactory.
    auto [ip, port, factory_cls, max_message_size, allowed_origins, keepalive_interval, keepalive_timeout] =
        kit::args<S, "ip", "port", "ServerFactory", "max_message_size", "allowed_origins", "keepalive_interval",
                  "keepalive_timeout">(c);
    return {.ip = ip,
            .port = port,
            .factory_cls = factory_cls,
            .max_message_size = max_message_size,
            .allowed_origins = allowed_origins,
            .keepalive_interval = keepalive_interval,
            .keepalive_timeout = keepalive_timeout};
}

// A truthy allowed_origins restricts the factory to those patterns and refuses a null Origin; None
// or an empty list takes the else branch, which only allows a null Origin and passes no
// allowedOrigins.
void set_origin_options(py::handle factory, const ServeArgs& a) {
    if (truth(a.allowed_origins))
        factory.attr("setProtocolOptions")("allowedOrigins"_a = a.allowed_origins,
                                           "allowNullOrigin"_a = false);
    else
        factory.attr("setProtocolOptions")("allowNullOrigin"_a = true);
}
// One value caps both the message and the frame payload; 0 or None sets neither, so the factory
// keeps its own limits.
void set_size_options(py::handle factory, const ServeArgs& a) {
    if (truth(a.max_message_size))
        factory.attr("setProtocolOptions")("maxMessagePayloadSize"_a = a.max_message_size,
                                           "maxFramePayloadSize"_a = a.max_message_size);
}
// The timeout is passed only together with a truthy interval, so keepalive_interval=0 with
// keepalive_timeout=10 sets neither option.
void set_ping_options(py::handle factory, const ServeArgs& a) {
    if (truth(a.keepalive_interval))
        factory.attr("setProtocolOptions")("autoPingInterval"_a = a.keepalive_interval,
                                           "autoPingTimeout"_a = a.keepalive_timeout);
}

// Start the server for `cls` on a new event loop of the calling thread, run it until the loop
// stops or an exception leaves it, then shut down.
py::object serve(py::handle cls, bool tls, ServeArgs a) {
    // ServerFactory=None falls back to autobahn's WebSocketServerFactory, imported at call time.
    if (a.factory_cls.is_none())
        a.factory_cls = kit::import("autobahn.asyncio.websocket").attr("WebSocketServerFactory");

    py::object ssl_context = py::none();
    // The TLS context is built before the event loop exists, so a failing load_cert_chain (for
    // example a missing PEM file) raises before any loop is created or installed.
    if (tls) {
        py::object ssl = kit::import("ssl");
        ssl_context = ssl.attr("SSLContext")(ssl.attr("PROTOCOL_TLS"));
        // load_cert_chain takes the certificate file first and the key file second, hence
        // fullchain before private.
        ssl_context.attr("load_cert_chain")(a.fullchain_pem_file, a.private_pem_file);
        py::object no_tls1 = ssl.attr("OP_NO_TLSv1"), no_tls11 = ssl.attr("OP_NO_TLSv1_1");
        py::object options = ssl_context.attr("options");
        // OR-ing into the current options keeps the context's defaults and additionally refuses
        // TLS 1.0 and 1.1.
        ssl_context.attr("options") = options | no_tls1 | no_tls11;
    }

    py::object asyncio = kit::import("asyncio");
    py::object loop = asyncio.attr("new_event_loop")();
    // Installing the new loop as the thread's current loop lets code that asks asyncio for the
    // current loop find this one.
    asyncio.attr("set_event_loop")(loop);

    py::object where = py::str(a.ip) + py::str(":") + py::str(a.port);
    py::object scheme = py::str(tls ? "wss://" : "ws://");
    py::object factory = a.factory_cls(scheme + where);
    factory.attr("loop") = loop;

    // Each setProtocolOptions call passes only the options it names, so the separate calls add up;
    // the TLS road also requires masked client frames and sets a fragment size, while the plain
    // road installs the compression accept function instead.
    if (tls) {
        factory.attr("setProtocolOptions")("requireMaskedClientFrames"_a = true);
        factory.attr("setProtocolOptions")("autoFragmentSize"_a = 65536);
        set_origin_options(factory, a);
        set_size_options(factory, a);
        set_ping_options(factory, a);
    } else {
        set_origin_options(factory, a);
        set_size_options(factory, a);
        // The accept function is the module's global "accept", the same function that kFunctions
        // registers.
        factory.attr("setProtocolOptions")("perMessageCompressionAccept"_a = this_module.global("accept"));
        set_ping_options(factory, a);
    }
    // The class captured by make_run or make_run_ssl becomes the protocol the factory builds for
    // each connection.
    factory.attr("protocol") = cls;

    root_info(py::str("Server starting on ") + scheme + where);

    py::object coro = tls ? loop.attr("create_server")(factory, a.ip, a.port, "ssl"_a = ssl_context)
                          : loop.attr("create_server")(factory, a.ip, a.port);
    // The server is started with run_until_complete before run_forever, so the socket is already
    // listening; a bind error raises here, outside the try, and the shutdown steps below do not
    // run.
    py::object server = loop.attr("run_until_complete")(coro);

    // KeyboardInterrupt ends serving normally (serve then returns None); any other exception is
    // held in `failed` so that the server and loop are still closed before it is rethrown.
    std::exception_ptr failed;
    bool interrupted = false;
    try {
        loop.attr("run_forever")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyboardInterrupt))
            interrupted = true;
        else
            failed = std::current_exception();
    } catch (...) {
        failed = std::current_exception();
    }
    if (interrupted) root_info(py::str("Server shutdown initiated..."));

    // Closing stops new connections, wait_closed runs on the same loop until the server is closed,
    // and only then is the loop closed.
    server.attr("close")();
    loop.attr("run_until_complete")(server.attr("wait_closed")());
    loop.attr("close")();
    root_info(py::str("Server shutdown complete."));
    if (failed) std::rethrow_exception(failed);
    return py::none();
}

// `self` is only a placeholder parameter; serve uses the class held in c.capture as the protocol.
constexpr kit::Signature kRun{
    "self, ip, port, ServerFactory=None, max_message_size=16777216, allowed_origins=None, "
    "keepalive_interval=20, keepalive_timeout=10"};
// capture: the served class
py::object run(kit::Call& c) { return serve(c.capture, false, serve_args<kRun>(c)); }
// kit::plain makes run an ordinary, non-coroutine function, so it blocks its caller until shutdown
// completes.
constexpr kit::Member kRunMember{"run", kRun, run, kit::plain,
    "Serve this connection class over WebSocket (ws://) on ip:port; blocks until the\n"
    "server has shut down (Ctrl-C shuts it down cleanly).\n\n"
    ":param ip: the address to listen on\n"
    ":param port: the port to listen on\n"
    ":param ServerFactory: the factory class, called with the URL (None: autobahn's\n"
    "    WebSocketServerFactory; Brenvik for broadcasting)\n"
    ":param max_message_size: the message and frame size limit in bytes (0 or None: the\n"
    "    factory's own)\n"
    ":param allowed_origins: the accepted Origin patterns (None or empty: any)\n"
    ":param keepalive_interval: seconds between pings (0 or None: no pings)\n"
    ":param keepalive_timeout: seconds to wait for a ping's answer"};

constexpr kit::Signature kRunSsl{
    "self, ip, port, private_pem_file, fullchain_pem_file, ServerFactory=None, max_message_size=16777216, "
    "allowed_origins=None, keepalive_interval=20, keepalive_timeout=10"};
// capture: the served class
py::object run_ssl(kit::Call& c) {
    ServeArgs a = serve_args<kRunSsl>(c);
    // The shared options are read first, and the two PEM paths are then read by name into the same
    // ServeArgs.
    std::tie(a.private_pem_file, a.fullchain_pem_file) = kit::args<kRunSsl, "private_pem_file", "fullchain_pem_file">(c);
    return serve(c.capture, true, std::move(a));
}
constexpr kit::Member kRunSslMember{"run_ssl", kRunSsl, run_ssl, kit::plain,
    "Serve this connection class over TLS (wss://) on ip:port; blocks until the server\n"
    "has shut down. The other parameters are those of run().\n\n"
    ":param private_pem_file: the PEM file of the private key\n"
    ":param fullchain_pem_file: the PEM file of the certificate chain"};

}  // namespace

// Each decorated class gets its own run whose capture is that class (the borrowed handle is turned
// into an owned reference); the qualname presents it as a function defined inside corvane_class.
py::object make_run(py::handle cls) {
    return closure(kRunMember, "corvane_class.<locals>.run", py::reinterpret_borrow<py::object>(cls));
}

py::object make_run_ssl(py::handle cls) {
    return closure(kRunSslMember, "corvane_class.<locals>.run_ssl", py::reinterpret_borrow<py::object>(cls));
}

namespace {

const kit::Member kFunctions[] = {
    {"accept", kAccept, accept, kit::plain,
     "Accept the first permessage-deflate offer of a client.\n\n"
     ":param offers: the client's compression offers\n"
     ":return: a PerMessageDeflateOfferAccept, or None when no offer is a PerMessageDeflateOffer"},
    {"accept_offer", kAccept, accept, kit::plain,
     "The same as accept(): accept the first permessage-deflate offer of a client.\n\n"
     ":param offers: the client's compression offers\n"
     ":return: a PerMessageDeflateOfferAccept, or None when no offer is a PerMessageDeflateOffer"},
};

// The factory class receives only these two kit members; everything else it inherits from the base
// passed to build below.
const kit::Member kFactoryMembers[] = {kit::kGetCompressionOffers, kit::kAcceptCompressionOffer};

void define(py::module_& m) {
    kit::define_functions(m, kFunctions, this_module);

    kit::ClassBuilder cls(m, "SafariEnabledServerFactory",
                          "WebSocket server factory that negotiates permessage-deflate compression in the\n"
                          "form Safari offers it.");
    kit::define_members(cls, kFactoryMembers, this_module);
    // WebSocketServerFactory is the only base, and the built class is stored as a module attribute
    // under the same name.
    m.attr("SafariEnabledServerFactory") = cls.build(
        py::make_tuple(kit::import("autobahn.asyncio.websocket").attr("WebSocketServerFactory")));
}

}  // namespace

// The piece name must match the "server" entry of kOrder in module.cpp, which runs it after
// "decorators" and "class_decoration".
KIT_PIECE(pieces(), "server", define);

}  // namespace boot
