#include "compression.hpp"

#include <climits>
#include <memory>
#include <string>

namespace kit {
namespace {
using namespace pyops;

// A class of autobahn's compression module (imported when first needed).
py::object compress_attr(const char* name) { return get_attr(sys_module("autobahn.websocket.compress"), name); }

// ---- bounded inflation ------------------------------------------------------------------------

constexpr long long kNoLimit = -1;

// The most octets a payload limit lets through: autobahn refuses a size n when 0 < limit < n,
// so a limit that is not above 0 (or None) sets none.
long long allowed_octets(py::handle limit) {
    if (limit.is_none()) return kNoLimit;
    py::object zero = steal(PyLong_FromLong(0));
    if (!compare(limit, zero, Py_GT)) return kNoLimit;
    py::object whole = steal(PyNumber_Long(limit.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) fail();
    return overflow > 0 || n >= PY_SSIZE_T_MAX ? kNoLimit : n;  // past any length a message can have
}

// The inflation state of one connection's permessage-deflate extension.
struct Inflation {
    py::object connection;       // a weak reference to it
    int window_bits = 15;        // of the peer's compressor
    bool no_context_takeover = false;
    py::object inflater;         // zlib decompressobj; none before the first compressed message
    py::object frame;            // the frame header the frame count belongs to
    long long message_octets = 0, frame_octets = 0;
    long long message_allowed = kNoLimit, frame_allowed = kNoLimit;
    // the extension's own max_message_size (PerMessageDeflateOfferAccept's): autobahn cut each
    // inflated piece there and dropped the rest unseen; here it is one more message limit
    long long extension_allowed = kNoLimit;
    bool failed = false;

    py::object live_connection() const { return borrow(PyWeakref_GetObject(connection.ptr())); }

    void start_message() {
        if (!inflater || no_context_takeover)
            inflater = call_method(sys_module("zlib"), literal("decompressobj"),
                                   {py::int_(-window_bits)});
        message_octets = 0;
        frame = py::none();
    }

    // Whether nothing more is to be inflated: the connection has been failed (here or by
    // autobahn) or is gone.
    bool stopped(py::handle conn) const { return failed || conn.is_none() || truth(get_attr(conn, "failedByMe")); }

    py::object inflate(py::handle data) {
        py::object conn = live_connection();
        if (stopped(conn)) return py::bytes();
        py::object current = get_attr(conn, "current_frame");
        if (current.ptr() != frame.ptr()) {  // a new frame of the message
            frame = current;
            frame_octets = 0;
            message_allowed = allowed_octets(get_attr(conn, "maxMessagePayloadSize"));
            if (extension_allowed != kNoLimit && (message_allowed == kNoLimit || extension_allowed < message_allowed))
                message_allowed = extension_allowed;
            frame_allowed = allowed_octets(get_attr(conn, "maxFramePayloadSize"));
        }
        if (message_allowed == kNoLimit && frame_allowed == kNoLimit)
            return call_method(inflater, literal("decompress"), {data});
        // the room left in the message and in the frame; the tighter one decides
        long long room = LLONG_MAX;
        bool frame_decides = false;
        if (message_allowed != kNoLimit) room = message_allowed - message_octets;
        if (frame_allowed != kNoLimit && frame_allowed - frame_octets < room) {
            room = frame_allowed - frame_octets;
            frame_decides = true;
        }
        // At most one octet past the room: zlib stops there and the rest of the input is never
        // inflated. Output shorter than that bound means the input was used up.
        py::object out = call_method(inflater, literal("decompress"), {data, py::int_(room + 1)});
        long long n = length(out);
        if (n > room) {
            fail_connection(conn, frame_decides, (frame_decides ? frame_octets : message_octets) + n);
            return py::bytes();
        }
        message_octets += n;
        frame_octets += n;
        return out;
    }

    void end_message() {
        // the four octets the peer's sync flush left off (an empty stored block: no output)
        if (inflater && !stopped(live_connection()))
            call_method(inflater, literal("decompress"), {py::bytes("\x00\x00\xff\xff", 4)});
        frame = py::none();
    }

    // autobahn's own failure of an oversized message (close code 1009), after the flag it sets
    // for its own limits.
    void fail_connection(py::handle conn, bool frame_decides, long long seen) {
        failed = true;
        long long allowed = frame_decides ? frame_allowed : message_allowed;
        set_attr(conn, frame_decides ? "wasMaxFramePayloadSizeExceeded" : "wasMaxMessagePayloadSizeExceeded", Py_True);
        std::string reason = std::string("received WebSocket ") + (frame_decides ? "frame" : "message") +
                             " inflating past payload limit of " + std::to_string(allowed) + " octets";
        call_method(conn, literal("_max_message_size_exceeded"),
                    {py::int_(seen), py::int_(allowed), py::str(reason)});
    }
};

}  // namespace

void bound_inflation(py::handle connection) {
    py::object extension = find_attr(connection, "_perMessageCompress");
    if (!extension || !is_instance(extension, compress_attr("PerMessageDeflate"))) return;
    auto state = std::make_shared<Inflation>();
    state->connection = steal(PyWeakref_NewRef(connection.ptr(), nullptr));
    // the side that compresses what this side inflates: the client, when this side serves
    bool serving = truth(get_attr(extension, "_is_server"));
    state->window_bits = py::cast<int>(get_attr(extension, serving ? "client_max_window_bits" : "server_max_window_bits"));
    state->no_context_takeover =
        truth(get_attr(extension, serving ? "client_no_context_takeover" : "server_no_context_takeover"));
    state->extension_allowed = allowed_octets(get_attr(extension, "max_message_size"));
    set_attr(extension, "start_decompress_message", py::cpp_function([state] { state->start_message(); }));
    set_attr(extension, "decompress_message_data",
             py::cpp_function([state](py::object data) { return state->inflate(data); }));
    set_attr(extension, "end_decompress_message", py::cpp_function([state] { state->end_message(); }));
}

py::object accept_deflate(py::handle offers) {
    py::object offer_type = compress_attr("PerMessageDeflateOffer");
    for (py::handle offer : offers)
        if (is_instance(offer, offer_type)) return compress_attr("PerMessageDeflateOfferAccept")(offer);
    return py::none();
}

py::object get_compression_offers(Call&) {
    py::list offers;
    offers.append(compress_attr("PerMessageDeflateOffer")());
    return offers;
}

py::object accept_compression_offer(Call& c) {
    py::object offer = arg<kAcceptCompressionOfferParams, "offer">(c);
    if (is_instance(offer, compress_attr("PerMessageDeflateOffer")))
        return compress_attr("PerMessageDeflateOfferAccept")(offer);
    return py::none();
}

}  // namespace kit
