// Outgoing messages: msgpack packing with the conversion hook `handler`, the one send path
// `sendSerializedMessage`, and `_safe_send_error` with password masking of error texts.
#include "rpc.hpp"
#include "own_members.hpp"
#include "args.hpp"

#include <string>

namespace rpc {
namespace {

using namespace kit::pyops;

// Packs every outgoing message with msgpack and sends it as one binary frame, converting values
// msgpack cannot pack through the class's handler method. sendSerializedMessage and
// body::send_serialized both end in send_serialized, which passes self.handler to packb as its
// default hook. _safe_send_error first masks password-like text in the error with the two module
// regexes. It then drops the message when isOpen() reports a closed connection, and otherwise
// sends it, logging any failure instead of raising it. The integer helpers reproduce Python's
// floor division and modulo for the timedelta text.
long long as_long(py::handle o) {
    long long v = PyLong_AsLongLong(o.ptr());
    // -1 is also a valid value, so a Python error is checked to tell the two cases apart.
    if (v == -1 && PyErr_Occurred()) fail();
    return v;
}

long long floor_div(long long a, long long b) {
    long long q = a / b;
    // C++ division truncates toward zero, and this corrects it to rounding down. For a = -7, b =
    // 2: q is -3, the remainder is -1 and the signs differ, so the result is -4, as with Python's
    // -7 // 2.
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// For -7 and 2: -7 - (-4 * 2) = 1, the result of Python's -7 % 2.
long long floor_mod(long long a, long long b) { return a - floor_div(a, b) * b; }

// "{:0>2}".format(n): at least two characters, "0" filled on the left; a minus sign counts.
std::string two_wide(long long n) {
    std::string s = std::to_string(n);
    // 5 becomes "05". -1 stays "-1" because it already has two characters, and 123 is left
    // unchanged.
    if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
    return s;
}

// ---- module items ----

void define_re_kv(py::module_& m) {
    py::module_ re = kit::import("re");
    m.attr("_RE_PASSWORD_KV") =
        re.attr("compile")(R"re((password|pwd|passwd)\s*[:=]\s*["\']?[^"\'\s]+["\']?)re", re.attr("IGNORECASE"));
}

void define_re_quoted(py::module_& m) {
    py::module_ re = kit::import("re");
    m.attr("_RE_PASSWORD_QUOTED") =
        re.attr("compile")(R"re(["\']?password["\']?\s*[:=]\s*["\']?[^"\'\s]+["\']?)re", re.attr("IGNORECASE"));
}

// ---- handler ----

// The packer's default hook: converts what msgpack cannot pack by itself; the first matching
// rule decides.
constexpr kit::Signature kHandlerSig{"self, obj"};
py::object handler(kit::Call& c) {
    // Each name is interned once, the first time the hook runs, and kept for the life of the
    // process.
    static PyObject* const s_numpy = interned("numpy");
    static PyObject* const s_integer = interned("integer");
    static PyObject* const s_floating = interned("floating");
    static PyObject* const s_ndarray = interned("ndarray");
    static PyObject* const s_tolist = interned("tolist");
    static PyObject* const s_isoformat = interned("isoformat");
    static PyObject* const s_decimal = interned("decimal");
    static PyObject* const s_Decimal = interned("Decimal");
    static PyObject* const s_datetime = interned("datetime");
    static PyObject* const s_timedelta = interned("timedelta");
    static PyObject* const s_days = interned("days");
    static PyObject* const s_seconds = interned("seconds");

    py::handle obj = kit::arg<kHandlerSig, "obj">(c);
    PyObject* o = obj.ptr();

    // global_or_import uses the module's own numpy global when one is set, and otherwise imports
    // numpy.
    py::object numpy = this_module.global_or_import(s_numpy);
    if (is_instance(obj, get_attr(numpy, s_integer))) return steal(PyNumber_Long(o));
    if (is_instance(obj, get_attr(numpy, s_floating))) return steal(PyNumber_Float(o));
    if (is_instance(obj, get_attr(numpy, s_ndarray))) return get_attr(obj, s_tolist)();

    // Any object with an isoformat attribute is converted by calling it with no arguments, so this
    // rule comes before the Decimal and timedelta tests.
    if (py::object isoformat = find_attr(obj, s_isoformat)) return steal(PyObject_CallNoArgs(isoformat.ptr()));

    // Converting to float can lose digits: Decimal('0.1000000000000000055511151231257827') becomes
    // 0.1.
    if (is_instance(obj, get_attr(this_module.global_or_import(s_decimal), s_Decimal))) return steal(PyNumber_Float(o));

    if (PyBytes_Check(o)) {
        py::bytes one("\x01", 1), zero("\x00", 1);
        // Only the single-byte values b'\x01' and b'\x00' become booleans. b'\x01\x00' goes to
        // base64.
        if (obj.equal(one)) return py::bool_(true);
        if (obj.equal(zero)) return py::bool_(false);
        // The base64 text is decoded as ASCII; b'ab' becomes 'YWI='.
        return kit::import("base64").attr("b64encode")(obj).attr("decode")("ascii");
    }

    if (is_instance(obj, get_attr(this_module.global_or_import(s_datetime), s_timedelta))) {
        // timedelta keeps days possibly negative and seconds between 0 and 86399.
        long long days = as_long(get_attr(obj, s_days));
        long long seconds = as_long(get_attr(obj, s_seconds));
        // Days are folded into hours. timedelta(days=1, seconds=5400) gives 24 + 1 = 25 hours and
        // 1800 // 60 = 30 minutes, which is "25:30". Seconds below a minute are dropped.
        long long hours = days * 24 + floor_div(seconds, 3600);
        long long minutes = floor_div(floor_mod(seconds, 3600), 60);
        return py::str(two_wide(hours) + ":" + two_wide(minutes));
    }

    py::str text("Object of type {} with value of {!r} is not JSON serializable");
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    py::object msg = text.attr("format")(py::str(py::handle(type)), obj);
    // The TypeError carries the type and the repr of the value. The packer's call then fails with
    // it.
    PyErr_SetObject(PyExc_TypeError, msg.ptr());
    fail();
}

constexpr kit::Member kHandlerMember{"handler", kHandlerSig, handler, kit::plain,
    "msgpack's default hook: turn a value msgpack cannot pack into one it can.\n\n"
    "numpy integers and floats become int and float, arrays lists; objects with isoformat()\n"
    "(dates, times) its text; Decimal a float; the bytes b'\\x01' and b'\\x00' True and False,\n"
    "other bytes base64 text; a timedelta the text \"HH:MM\".\n\n"
    ":param obj: the value the packer could not pack\n"
    ":return: the value to pack instead\n"
    ":raises TypeError: for any other value"};

// ---- sending ----

// sendSerializedMessage(self, message, isBinary=True): every message goes out packed, as one
// binary frame, whatever isBinary says.
void send_serialized(py::handle self, py::handle message) {
    static PyObject* const s_msgpack = interned("msgpack");
    static PyObject* const s_packb = interned("packb");
    static PyObject* const s_handler = interned("handler");
    static PyObject* const s_sendMessage = interned("sendMessage");
    // The keyword-name tuple ("default",) is built once and deliberately never freed.
    static PyObject* const kw_default = kit::leak(py::make_tuple(py::reinterpret_borrow<py::str>(interned("default"))));

    py::object packb = get_attr(this_module.global_or_import(s_msgpack), s_packb);
    py::object hook = get_attr(self, s_handler);
    PyObject* pack_args[] = {message.ptr(), hook.ptr()};
    // One positional argument plus one keyword name makes this packb(message, default=hook).
    py::object packed = steal(PyObject_Vectorcall(packb.ptr(), pack_args, 1, kw_default));

    py::object send = get_attr(self, s_sendMessage);
    // isBinary is always True, whatever the caller passed.
    PyObject* send_args[] = {packed.ptr(), Py_True};
    steal(PyObject_Vectorcall(send.ptr(), send_args, 2, nullptr));
}

constexpr kit::Signature kSendSerializedMessageSig{"self, message, isBinary=True"};
py::object send_serialized_impl(kit::Call& c) {
    auto [self, message] = kit::args<kSendSerializedMessageSig, "self", "message">(c);
    send_serialized(self, message);
    return py::none();
}

constexpr kit::Member kSendSerializedMessageMember{
    "sendSerializedMessage", kSendSerializedMessageSig, send_serialized_impl, kit::plain,
    "Pack `message` with msgpack (using handler) and send it as one binary frame.\n\n"
    ":param message: the message map\n"
    ":param isBinary: accepted for compatibility; every message goes out as a binary frame\n"
    ":raises TypeError: for a value that cannot be packed; the send's error on a closed connection"};

// _safe_send_error(self, func_name, call_id, err_text, isBinary): the plain error message, its
// text password-masked; dropped when the connection says it is closed; a failed send is logged,
// never raised.
constexpr kit::Signature kSafeSendErrorSig{"self, func_name, call_id, err_text, isBinary"};
py::object safe_send_error(kit::Call& c) {
    py::handle self = kit::arg<kSafeSendErrorSig, "self">(c);
    auto [func_name, call_id, err_text, is_binary] =
        kit::args<kSafeSendErrorSig, "func_name", "call_id", "err_text", "isBinary">(c);
    // A falsy err_text, such as None or "", skips the masking.
    if (truth(err_text)) {
        err_text = this_module.global("_RE_PASSWORD_KV").attr("sub")(R"(\1: [REDACTED])", err_text);
        err_text = this_module.global("_RE_PASSWORD_QUOTED").attr("sub")("password: [REDACTED]", err_text);
    }

    static PyObject* const s_isOpen = interned("isOpen");
    if (py::object is_open = find_attr(self, s_isOpen)) {
        // The message is dropped only when isOpen exists, is callable and returns a falsy value.
        // Without isOpen the send is attempted.
        if (PyCallable_Check(is_open.ptr()) && !truth(is_open())) {
            py::object log = this_module.logger();
            // Level 10 is logging.DEBUG. The message text is built only when that level is
            // enabled.
            if (kit::is_enabled(log, 10))
                log.attr("debug")(py::str("Client disconnected; dropping error for {} ({})").format(func_name, call_id));
            return py::none();
        }
    }

    try {
        py::dict message;
        message["funcName"] = func_name;
        message["callId"] = call_id;
        message["error"] = err_text;
        self.attr("sendSerializedMessage")(message, is_binary);
    } catch (py::error_already_set& e) {
        // Non-Exception errors such as KeyboardInterrupt are not absorbed here.
        if (!kit::is_exception(e)) throw;
        py::object log = this_module.logger();
        // A Disconnected error is expected on a dropping connection and is logged at debug level.
        // Any other error is logged at error level with its type name.
        if (e.matches(disconnected_type())) {
            if (kit::is_enabled(log, 10))
                log.attr("debug")(
                    py::str("Client disconnected mid-error send for {} ({})").format(func_name, call_id));
        } else {
            py::object exc = kit::exc_value(e);
            log.attr("error")(py::str("Error while sending error: {}: {}").format(type_name(exc), exc));
        }
    }
    return py::none();
}

constexpr kit::Member kSafeSendErrorMember{
    "_safe_send_error", kSafeSendErrorSig, safe_send_error};

}  // namespace

KIT_PIECE(rpc::items(), "_RE_PASSWORD_KV", define_re_kv);
KIT_PIECE(rpc::items(), "_RE_PASSWORD_QUOTED", define_re_quoted);

// The third parameter, isBinary, is ignored; the send takes the same path as the Python-level
// method.
void body::send_serialized(py::handle self, py::handle message, py::handle) { rpc::send_serialized(self, message); }

KIT_PIECE(rpc::members(), kSafeSendErrorMember.name, rpc::method_piece<kSafeSendErrorMember>);
KIT_PIECE(rpc::members(), kHandlerMember.name, rpc::method_piece<kHandlerMember>);
KIT_PIECE(rpc::members(), kSendSerializedMessageMember.name,
          (rpc::own_method_piece<kSendSerializedMessageMember, &rpc::OwnMembers::send_serialized>));

}  // namespace rpc
