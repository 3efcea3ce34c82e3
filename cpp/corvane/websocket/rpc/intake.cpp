// Frame intake: onMessage decodes every client frame (JSON text, msgpack binary, or the blob of
// an announced upload) and _handle_control routes each decoded message: calls to the
// dispatcher, upload announces into the upload queue, stream cancels into the cancelled set,
// callback replies to the callback runner.
//
// Uploads pair with blobs in arrival order: from a frame's decoding to its queue operation
// (append or take) nothing suspends, so the first step of each frame's task does both.
#include "admission.hpp"
#include "own_members.hpp"
#include "msgpack_scan.hpp"
#include "args.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace {
namespace py = pybind11;
using namespace kit::pyops;

// Interned key and attribute names shared by every function in this file; N() returns the instance
// they all read, so each name is a ready Python string rather than one built per frame.
struct Names {
    PyObject* funcName = interned("funcName");
    PyObject* callId = interned("callId");
    PyObject* args = interned("args");
    PyObject* isBinary = interned("isBinary");
    PyObject* isReturnBinary = interned("isReturnBinary");
    PyObject* blob = interned("blob");
    PyObject* session_id = interned("session_id");
    PyObject* stream_cancel = interned("stream_cancel");
    PyObject* stream_id = interned("stream_id");
    PyObject* return_ = interned("return");
    PyObject* input = interned("input");
    PyObject* popleft = interned("popleft");
    PyObject* append = interned("append");
    PyObject* pop = interned("pop");
    PyObject* add = interned("add");
    PyObject* decode = interned("decode");
    PyObject* utf8 = interned("utf-8");
    PyObject* loads = interned("loads");
    PyObject* unpackb = interned("unpackb");
    PyObject* warning = interned("warning");
    PyObject* error = interned("error");
    PyObject* info = interned("info");
    PyObject* exc_info = interned("exc_info");
    PyObject* name__ = interned("__name__");
    PyObject* pending_binary = interned("_pending_binary");
    PyObject* max_pending_binary = interned("_max_pending_binary");
    PyObject* cancelled_streams = interned("_cancelled_streams");
    PyObject* max_cancelled_streams = interned("_max_cancelled_streams");
    PyObject* switcher = interned("switcher");
    PyObject* safe_send_error = interned("_safe_send_error");
    PyObject* WorkerError = interned("WorkerError");
    PyObject* callPythonCallbackFunction = interned("callPythonCallbackFunction");
    PyObject* RPCWorkerError = interned("RPCWorkerError");
};
inline const Names& N() { return rpc::names<Names>(); }

void log_at(PyObject* level_method, py::handle msg) {
    call_method(rpc::this_module.logger(), level_method, {msg});
}

void send_error(py::handle self, py::handle name, py::handle call_id, py::handle text,
                py::handle is_binary) {
    call_method(self, N().safe_send_error, {name, call_id, text, is_binary});
}

// ---- upload announces -------------------------------------------------------------------------

// The announce path: validation and rate limit (admission.cpp), the queue bound, then the work
// item joins the queue. Plain calls only, so the queue operation happens in the frame's first step.
void announce(py::handle self, py::handle obj, py::handle call_id) {
    // When rpc::admit refuses, the announce ends with nothing queued. Otherwise upload.name holds
    // the function name that admission settled on, and it is used both for the error and for the
    // queued item.
    rpc::Admitted upload;
    if (!rpc::admit(self, obj, call_id, rpc::Road::upload, upload)) return;
    py::object& name = upload.name;
    // The queue bound counts announces still waiting for their blob. With _max_pending_binary at 8
    // and 8 waiting, the ninth announce is refused with an error (sent as binary) and is not
    // queued.
    py::object pending = get_attr(self, N().pending_binary);
    py::object waiting = steal(PyLong_FromSsize_t(length(pending)));
    if (compare(waiting, get_attr(self, N().max_pending_binary), Py_GE)) {
        send_error(self, name, call_id, py::str("Too many binary uploads awaiting their blob."),
                   Py_True);
        return;
    }
    // The work item starts with blob set to None; take_blob fills it when the next binary frame
    // arrives. args is read with get_item, which raises when the key is missing, while session_id
    // is read with get and may come out as None.
    py::dict item;
    item[N().funcName] = name;
    item[N().callId] = call_id;
    item[N().args] = get_item(obj, N().args);
    item[N().blob] = py::none();
    item[N().session_id] = get(obj, N().session_id);
    call_method(pending, N().append, {item});
}

void record_cancel(py::handle self, py::handle value) {
    // The set of cancelled streams is bounded. At capacity, set.pop removes one arbitrary member
    // before the new id is added, so the size stays at _max_cancelled_streams.
    py::object streams = get_attr(self, N().cancelled_streams);
    if (compare(steal(PyLong_FromSsize_t(length(streams))), get_attr(self, N().max_cancelled_streams), Py_GE))
        call_method(streams, N().pop);
    call_method(streams, N().add, {value});
    log_at(N().info, cat({py::str("Stream cancel requested: "), str_of(value)}));
}

// ---- _handle_control ----------------------------------------------------------------------------

kit::Coro handle_control(py::object self, py::object obj) {
    // A stream cancel is recognised by the presence of the stream_cancel key alone, whatever its
    // value. Both callId and stream_id are recorded when truthy, and the message goes no further.
    py::object call_id = get(obj, N().callId);
    if (contains(obj, N().stream_cancel)) {
        py::object stream_id = get(obj, N().stream_id);
        if (truth(call_id)) record_cancel(self, call_id);
        if (truth(stream_id)) record_cancel(self, stream_id);
        co_return py::none();
    }
    // An exact dict gets a single lookup for args. Other mappings are first asked with contains
    // and then read with get_item.
    bool plain = PyDict_CheckExact(obj.ptr());
    py::object args = plain ? item_if_present(obj, N().args) : py::object();
    if (plain ? bool(args) : contains(obj, N().args)) {
        set_item(obj, N().isReturnBinary, Py_False);
        if (!plain) args = get_item(obj, N().args);
        // A call counts as an upload only when args carries isBinary and that value does not
        // compare equal to False. So isBinary 0 is a plain call, but isBinary None or "yes" is an
        // upload.
        py::object flag = item_if_present(args, N().isBinary);
        bool upload = flag && !compare(flag, Py_False, Py_EQ);
        if (!upload) {
            // If _handle_control's caller class still has its own callPythonFunction, the C++ body
            // is awaited directly in the same coroutine; an override found by the lookup is called
            // and its awaitable awaited.
            kit::MethodLookup dispatcher(self, rpc::own_members().call_python_function);
            if (dispatcher.own()) {
                co_await rpc::body::call_python_function(self, obj);
            } else {
                py::object dispatched = dispatcher.call({obj});
                co_await dispatched;
            }
            co_return py::none();
        }
        announce(self, obj, call_id);
        co_return py::none();
    }
    // A callback reply is recognised by the return key. A missing funcName raises KeyError here,
    // which on_message reports. Only a value whose type is exactly dict becomes the callback's
    // keyword arguments; any other value, a dict subclass included, is wrapped as {"input":
    // value}.
    if (contains(obj, N().return_)) {
        py::object name = get_item(obj, N().funcName);
        py::object value = get_item(obj, N().return_);
        py::object runner = get_attr(self, N().callPythonCallbackFunction);
        py::object kwargs;
        if (Py_TYPE(value.ptr()) == &PyDict_Type) {
            kwargs = value;
        } else {
            py::dict one;
            one[N().input] = value;
            kwargs = one;
        }
        py::object answered = steal(PyObject_Call(runner.ptr(), py::make_tuple(name).ptr(), kwargs.ptr()));
        co_await answered;
    }
    co_return py::none();
}

// ---- onMessage ------------------------------------------------------------------------------

// Last line of defence: every failure of the Exception family ends here as a log record and an
// error message; an RPCWorkerError goes to WorkerError.
void report_failure(py::handle self, py::handle exc, py::handle func_name, py::handle call_id,
                    py::handle is_binary) {
    // RPCWorkerError is read from the module's globals on each failure. Such errors go to
    // WorkerError and are not logged or sent here.
    py::object worker_error = rpc::this_module.global(N().RPCWorkerError);
    if (is_instance(exc, worker_error)) {
        call_method(self, N().WorkerError, {exc});
        return;
    }
    // The text is the exception type's name and its str. For KeyError('funcName') that gives
    // "KeyError: 'funcName'", since str of a KeyError quotes its key.
    py::object text = cat({get_attr(py::handle((PyObject*)Py_TYPE(exc.ptr())), N().name__),
                           py::str(": "), str_of(exc)});
    // JSONDecodeError and UnicodeDecodeError are ValueErrors
    bool known = PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyError) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_ValueError) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TypeError);
    py::object msg = cat({py::str(known ? "Error processing message: "
                                        : "Unexpected error processing message: "),
                          text});
    // The one-name tuple, built once and kept for the process, marks the last argument passed
    // (exc) as the exc_info keyword, so the log record carries the traceback.
    static PyObject* const kw_exc_info = kit::leak(py::make_tuple(py::handle(N().exc_info)));
    call_method(rpc::this_module.logger(), N().error, {msg, exc}, kw_exc_info);
    send_error(self, func_name, call_id, text, is_binary);
}

// Exact bytes are decoded directly in strict mode; invalid UTF-8 raises UnicodeDecodeError, which
// report_failure treats as a ValueError. Any other payload is asked to decode itself.
py::object decode_utf8(py::handle payload) {
    if (PyBytes_CheckExact(payload.ptr()))
        return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(payload.ptr()),
                                          PyBytes_GET_SIZE(payload.ptr()), "strict"));
    return call_method(payload, N().decode, {N().utf8});
}

// The blob of the oldest waiting upload. Returns the work item ready to run, or none when the
// call was refused by the login gate.
py::object take_blob(py::handle self, py::handle pending, py::handle payload) {
    // popleft takes the oldest announce, which pairs blobs with announces in arrival order. If the
    // login gate refuses, the item has already been removed, so this blob is consumed and that
    // upload is dropped.
    py::object item = call_method(pending, N().popleft);
    py::object call_id = get_item(item, N().callId);
    py::object name = get_item(item, N().funcName);
    // The switcher entry may be None for an unknown name; pass_login_gate receives it as it is.
    py::object entry = get(get_attr(self, N().switcher), name.ptr());
    if (!rpc::pass_login_gate(self, entry, name, call_id)) return py::none();
    set_item(item, N().isReturnBinary, Py_False);
    set_item(item, N().blob, payload);
    py::object args = get_item(item, N().args);
    // The blob is stored both in the item and in its args. isBinary is deleted from args only when
    // it is present.
    set_item(args, N().blob, payload);
    if (contains(args, N().isBinary) && PyObject_DelItem(args.ptr(), N().isBinary) < 0)
        throw py::error_already_set();
    return item;
}

// Whether `unpackb` is the msgpack extension's own and certain to refuse the payload (see
// msgpack_scan.hpp): such a frame is not handed to it. Any other decoder (a replacement, the
// library's pure-Python fall-back) decides for itself.
bool library_refuses(py::handle unpackb, py::handle payload) {
    // The extension's own unpackb once it has been seen there (a reference never released): the
    // same object is the extension's function wherever it is found later.
    static PyObject* s_known = nullptr;
    // The check against msgpack._cmsgpack runs until the extension's unpackb has been seen once.
    // Without that module, or when the module's unpackb is another object, the decoder is left to
    // decide.
    if (unpackb.ptr() != s_known) {
        static PyObject* const s_cmsgpack = kit::interned("msgpack._cmsgpack");
        py::object own = loaded_module(s_cmsgpack);
        if (!own || own.is_none()) return false;
        py::object own_unpackb = find_attr(own, N().unpackb);
        if (!own_unpackb || own_unpackb.ptr() != unpackb.ptr()) return false;
        s_known = Py_NewRef(unpackb.ptr());
    }
    // Exact bytes are scanned in place. Other payloads go through the buffer protocol and are
    // released after the scan.
    if (PyBytes_CheckExact(payload.ptr()))
        return rpc::msgpack_refuses(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(payload.ptr())),
                                    static_cast<std::size_t>(PyBytes_GET_SIZE(payload.ptr())));
    Py_buffer view;
    if (PyObject_GetBuffer(payload.ptr(), &view, PyBUF_SIMPLE) < 0) {
        PyErr_Clear();  // not bytes-like: the library's own error follows
        return false;
    }
    bool refused = rpc::msgpack_refuses(static_cast<const std::uint8_t*>(view.buf),
                                        static_cast<std::size_t>(view.len));
    PyBuffer_Release(&view);
    return refused;
}

kit::Coro on_message(py::object self, py::object payload, py::object is_binary) {
    // Both start as None, so a failure before decoding is reported without a name or call id.
    py::object func_name = py::none();
    py::object call_id = py::none();
    try {
        if (truth(is_binary)) {
            py::object logger = rpc::this_module.logger();
            kit::debug(logger, [&] {
                return "Binary message received: " + std::to_string(length(payload)) + " bytes";
            });
            py::object pending = get_attr(self, N().pending_binary);
            // While any upload waits, every binary frame is taken as its blob, even one that would
            // decode as msgpack.
            if (truth(pending)) {
                py::object item = take_blob(self, pending, payload);
                if (item.is_none()) co_return py::none();
                py::object response;
                // The worker runs first and its response then goes to WorkerReply. Each step
                // awaits the class's own C++ body unless the instance's lookup finds an override.
                kit::MethodLookup worker(self, rpc::own_members().new_worker);
                if (worker.own()) {
                    response = co_await rpc::body::new_worker(self, item);
                } else {
                    py::object working = worker.call({item});
                    response = co_await working;
                }
                kit::MethodLookup replier(self, rpc::own_members().worker_reply);
                if (replier.own()) {
                    co_await rpc::body::worker_reply(self, response);
                } else {
                    py::object reply = replier.call({response});
                    co_await reply;
                }
                co_return py::none();
            }
            py::object obj;
            // unpackb is looked up on the msgpack module for every frame, so a replacement
            // assigned there takes effect.
            py::object unpackb = get_attr(sys_module("msgpack"), N().unpackb);
            if (!library_refuses(unpackb, payload)) {
                // A decoding failure of the Exception family leaves obj empty, which leads to the
                // warning below; any other failure is rethrown.
                try {
                    obj = steal(PyObject_CallOneArg(unpackb.ptr(), payload.ptr()));
                } catch (py::error_already_set& e) {
                    if (!kit::is_exception(e)) throw;
                }
            }
            if (!obj) {
                log_at(N().warning,
                       py::str("Unexpected binary frame (no pending upload, not msgpack); dropping"));
                co_return py::none();
            }
            // A decoded value that is not a dict is dropped without a log record.
            if (!PyDict_Check(obj.ptr())) co_return py::none();
            func_name = get(obj, N().funcName);
            call_id = get(obj, N().callId);
            kit::MethodLookup control(self, rpc::own_members().handle_control);
            if (control.own()) {
                co_await handle_control(self, obj);
            } else {
                py::object routed = control.call({obj});
                co_await routed;
            }
        } else {
            // JSON text that fails to decode or parse raises, and the outer catch reports it to
            // the client.
            py::object text = decode_utf8(payload);
            py::object obj = call_method(sys_module("json"), N().loads, {text});
            if (py::object v = item_if_present(obj, N().funcName)) func_name = v;
            if (py::object v = item_if_present(obj, N().callId)) call_id = v;
            kit::MethodLookup control(self, rpc::own_members().handle_control);
            if (control.own()) {
                co_await handle_control(self, obj);
            } else {
                py::object routed = control.call({obj});
                co_await routed;
            }
        }
    } catch (...) {
        // The error carries whatever funcName and callId were read before the failure.
        report_failure(self, kit::caught_exception(), func_name, call_id, is_binary);
    }
    co_return py::none();
}

// ---- members ------------------------------------------------------------------------------------

constexpr kit::Signature kOnMessageSig{"self, payload, isBinary"};
// The arguments are bound by the signature and the coroutine is returned as a Python awaitable.
py::object on_message_impl(kit::Call& c) {
    auto [self, payload, isBinary] = kit::args<kOnMessageSig, "self", "payload", "isBinary">(c);
    return on_message(self, payload, isBinary).py(c);
}
constexpr kit::Signature kHandleControlSig{"self, obj"};
py::object handle_control_impl(kit::Call& c) {
    auto [self, obj] = kit::args<kHandleControlSig, "self", "obj">(c);
    return handle_control(self, obj).py(c);
}

constexpr kit::Member kOnMessageMember{"onMessage", kOnMessageSig, on_message_impl, kit::coroutine,
    "Coroutine called by the WebSocket library for each message received.\n\n"
    "Decodes a JSON text or msgpack binary frame (or takes a raw binary upload) and routes\n"
    "it: a call, a callback reply, a stream cancellation. Failures are reported to the\n"
    "client as error messages and logged; none leaves this method.\n\n"
    ":param payload: the message's bytes\n"
    ":param isBinary: True for a binary frame"};
constexpr kit::Member kHandleControlMember{"_handle_control", kHandleControlSig, handle_control_impl, kit::coroutine};

}  // namespace

// The body is exposed outside this file so other members can await _handle_control directly when
// it is not overridden.
kit::Coro rpc::body::handle_control(py::object self, py::object obj) { return ::handle_control(self, obj); }

KIT_PIECE(rpc::members(), kOnMessageMember.name, rpc::method_piece<kOnMessageMember>);
// _handle_control is registered as an own-method piece, so own_members().handle_control remembers
// the class's function when the class is built; kit::MethodLookup compares against that function.
KIT_PIECE(rpc::members(), kHandleControlMember.name,
          (rpc::own_method_piece<kHandleControlMember, &rpc::OwnMembers::handle_control>));
