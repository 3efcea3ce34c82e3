// Coroutine workers and replies: RPCWorkerError, NewWorker, localPythonFunctionCall,
// WorkerReply, _reply_or_error and WorkerError.
#include "workers.hpp"
#include "entry_fields.hpp"
#include "own_members.hpp"
#include "args.hpp"

#include <array>
#include <exception>

namespace rpc {
namespace {

using namespace rpc::work;

// Interned names for this file; kw_call_id is the keyword-name tuple ("call_id",) used when
// constructing RPCWorkerError.
struct Names : CallNames {
    PyObject* is_coro = interned("is_coro");
    PyObject* localPythonFunctionCall = interned("localPythonFunctionCall");
    PyObject* WorkerReply = interned("WorkerReply");
    PyObject* prepare_stream = interned("prepare_stream");
    PyObject* send_stream = interned("send_stream");
    PyObject* sendSerializedMessage = interned("sendSerializedMessage");
    PyObject* send_tracebacks_to_client = interned("send_tracebacks_to_client");
    PyObject* RPCWorkerError = interned("RPCWorkerError");
    PyObject* func_name = interned("func_name");
    PyObject* error_text = interned("error_text");
    PyObject* traceback_text = interned("traceback_text");
    PyObject* call_id = interned("call_id");
    PyObject* __name__ = interned("__name__");
    PyObject* format_exception = interned("format_exception");
    PyObject* traceback = interned("traceback");
    PyObject* error = interned("error");
    PyObject* return_ = interned("return");
    PyObject* stream_id = interned("stream_id");
    PyObject* streaming = interned("streaming");
    PyObject* start = interned("start");
    PyObject* underscore = interned("_");
    PyObject* empty = interned("");
    PyObject* kw_call_id = kit::leak(py::make_tuple("call_id"));
};
inline const Names& N() { return rpc::names<Names>(); }

// ----------------------------------------------------------------------------------------------
// RPCWorkerError
// ----------------------------------------------------------------------------------------------

constexpr kit::Signature kWorkerErrorInit{"self, func_name, error_text, traceback_text, call_id=None"};

// Exception.__init__ gets only error_text, so str(err) is error_text and err.args is
// (error_text,). The other values are plain attributes, and call_id defaults to None.
py::object worker_error_init(kit::Call& c) {
    auto [self, func_name, error_text, traceback_text, call_id] =
        kit::args<kWorkerErrorInit, "self", "func_name", "error_text", "traceback_text", "call_id">(c);
    // Exception.__init__(self, error_text): the error text is the exception's only argument
    static PyObject* s_init = interned("__init__");
    py::object base_init = get_attr(reinterpret_cast<PyObject*>(PyExc_Exception), s_init);
    steal(PyObject_CallFunctionObjArgs(base_init.ptr(), self.ptr(), error_text.ptr(), nullptr));
    set_attr(self, N().func_name, func_name);
    set_attr(self, N().error_text, error_text);
    set_attr(self, N().traceback_text, traceback_text);
    set_attr(self, N().call_id, call_id);
    return py::none();
}

void define_worker_error(py::module_& m) {
    kit::ClassBuilder cls(m, "RPCWorkerError",
                          "Failure of a call run through NewWorker: function name, error text, traceback "
                          "and the client's call id.");
    cls.method("__init__", kWorkerErrorInit, worker_error_init, false,
               "The failure of the call func_name: error_text (also the exception's one argument), the\n"
               "formatted traceback_text, and the client's call_id (None when the call had none).");
    // The class is built with Exception as its only base, so it can be raised and caught as an
    // ordinary exception.
    m.attr("RPCWorkerError") = cls.build(py::make_tuple(py::handle(PyExc_Exception)));
}

// "".join(traceback.format_exception(exc))
py::object formatted_traceback(py::handle exc) {
    // Formats the given exception together with its own traceback and cause chain, not the
    // exception currently being handled.
    py::object tb_mod = this_module.global_or_import(N().traceback);
    py::object lines = steal(PyObject_CallMethodOneArg(tb_mod.ptr(), N().format_exception, exc.ptr()));
    return steal(PyUnicode_Join(N().empty, lines.ptr()));
}

// ----------------------------------------------------------------------------------------------
// NewWorker
// ----------------------------------------------------------------------------------------------

kit::Coro local_call(py::object self, py::object funcName, py::object session_id, py::object kwargs);

// Whether `args` can be the `**kwargs` of localPythonFunctionCall as it stands: a plain dict of
// text keys none of which is one of the method's own parameter names (any other map takes the
// call, which unpacks it or raises the interpreter's TypeError).
bool plain_keywords(py::handle args) {
    // Any mapping other than an exact dict, or any non-text key, sends the call down the Python
    // path, which unpacks it or raises TypeError.
    if (!PyDict_CheckExact(args.ptr())) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(args.ptr(), &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    static PyObject* const s_self = interned("self");
    // A key equal to self, funcName or session_id would collide with a named parameter: for
    // example {"session_id": 1} returns false, so Python raises its own duplicate-argument error.
    for (PyObject* own : {s_self, N().funcName, N().session_id}) {
        int r = PyDict_Contains(args.ptr(), own);
        if (r < 0) fail();
        if (r) return false;
    }
    return true;
}

kit::Coro new_worker(py::object self, py::object function) {
    py::object failure;
    try {
        // All five keys are set first, so the reply's key order is fixed. The later puts of
        // funcNameAttachment and returnValue overwrite values in place without changing that
        // order.
        py::dict response;
        auto put = [&](PyObject* key, py::handle value) {
            if (PyDict_SetItem(response.ptr(), key, value.ptr()) < 0) fail();
        };
        py::object first_name = get_item(function, N().funcName);
        put(N().funcName, first_name);
        put(N().funcNameAttachment, Py_None);
        put(N().returnValue, Py_None);
        // A missing callId becomes None, while a missing isReturnBinary raises KeyError into the
        // failure path below.
        py::object call_id = item_if_present(function, N().callId);
        put(N().callId, call_id ? call_id.ptr() : Py_None);
        put(N().isReturnBinary, get_item(function, N().isReturnBinary));
        if (py::object attachment = item_if_present(function, N().funcNameAttachment))
            put(N().funcNameAttachment, attachment);

        // self.localPythonFunctionCall(function["funcName"], function.get("session_id"), **function["args"])
        kit::MethodLookup method(self, own_members().local_call);
        // a plain dict gives the same value again; any other mapping is asked again
        py::object name = PyDict_CheckExact(function.ptr()) ? first_name : get_item(function, N().funcName);
        py::object session_id = get(function, N().session_id, Py_None);
        py::object call_args = get_item(function, N().args);
        py::object value;
        // Fast path: with the built-in localPythonFunctionCall and a plain keyword dict, the C++
        // coroutine is awaited directly and no Python-level call or unpacking takes place.
        if (method.own() && plain_keywords(call_args)) {
            value = co_await local_call(self, name, session_id, call_args);
        } else {
            py::object callee = get_attr(self, N().localPythonFunctionCall);
            py::object kwargs = kwargs_for(callee, call_args);
            // Two positionals (name, session_id) follow the spare offset slot; the keywords go in
            // as a dict.
            PyObject* args[3] = {nullptr, name.ptr(), session_id.ptr()};
            py::object awaitable = steal(
                PyObject_VectorcallDict(callee.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwargs.ptr()));
            value = co_await awaitable;
        }
        put(N().returnValue, value);
        co_return std::move(response);
    } catch (...) {
        // Any failure, including a C++ exception, is captured as a Python exception so it can be
        // wrapped below.
        failure = kit::caught_exception();
    }
    // raise RPCWorkerError(function["funcName"], str(e), traceback.format_exc(), call_id=...) from e
    py::object name = get_item(function, N().funcName);
    py::object text = str_of(failure);
    py::object tb = formatted_traceback(failure);
    py::object call_id = get(function, N().callId, Py_None);
    py::object cls = this_module.global(N().RPCWorkerError);
    PyObject* args[5] = {nullptr, name.ptr(), text.ptr(), tb.ptr(), call_id.ptr()};
    // Three positionals plus one keyword named in kw_call_id: RPCWorkerError(name, text, tb,
    // call_id=call_id).
    py::object err =
        steal(PyObject_Vectorcall(cls.ptr(), args + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, N().kw_call_id));
    // The new error is raised with the original failure as its __cause__.
    kit::raise_from(err, failure);
}

constexpr kit::Signature kNewWorkerSig{"self, function"};
py::object new_worker_impl(kit::Call& c) {
    auto [self, function] = kit::args<kNewWorkerSig, "self", "function">(c);
    return new_worker(self, function).py(c);
}

// ----------------------------------------------------------------------------------------------
// localPythonFunctionCall
// ----------------------------------------------------------------------------------------------

kit::Coro local_call(py::object self, py::object funcName, py::object session_id, py::object kwargs) {
    // Unregistered names run defaultFunc with no arguments, and its result is returned without
    // awaiting.
    py::object entry = get(get_attr(self, N().switcher), funcName, Py_None);
    if (entry.is_none()) {
        py::object dflt = get_attr(self, N().defaultFunc);
        co_return steal(PyObject_CallNoArgs(dflt.ptr()));
    }
    py::object func = entry_field(entry, EntryField::func);
    py::object is_coro = entry_field(entry, EntryField::is_coro);
    py::object wants = entry_field(entry, EntryField::wants_session_id);
    bool coro = truth(is_coro);
    // The function's __name__ is read only when debug logging is enabled for this module's logger.
    if (kit::is_enabled(this_module.logger(), 10)) {
        py::object fname = get_attr(func, N().__name__);
        log_debug(text({fname, lit(coro ? " is a coroutine" : " is not a coroutine")}));
    }
    py::object result = call_kw(func, truth(wants) ? py::handle(session_id) : py::handle(), kwargs_for(func, kwargs));
    // Only entries flagged as coroutines are awaited; a plain function that returns an awaitable
    // has that object as its result.
    if (coro) result = co_await result;
    co_return result;
}

constexpr kit::Signature kLocalPythonFunctionCallSig{"self, funcName, session_id, **kwargs"};
py::object local_call_impl(kit::Call& c) {
    auto [self, funcName, session_id, kwargs] =
        kit::args<kLocalPythonFunctionCallSig, "self", "funcName", "session_id", "kwargs">(c);
    return local_call(self, funcName, session_id, kwargs).py(c);
}

// ----------------------------------------------------------------------------------------------
// WorkerReply
// ----------------------------------------------------------------------------------------------

// a, b, c, d = values (Python's unpacking of any iterable, with its error texts)
void unpack4(py::handle values, std::array<py::object, 4>& out) {
    // Fast path for an exact 4-tuple; any other iterable goes through the iterator protocol with
    // Python's own error texts.
    if (PyTuple_CheckExact(values.ptr()) && PyTuple_GET_SIZE(values.ptr()) == 4) {
        for (int i = 0; i < 4; ++i) out[i] = borrow(PyTuple_GET_ITEM(values.ptr(), i));
        return;
    }
    py::object it = steal(PyObject_GetIter(values.ptr()));
    for (int i = 0; i < 4; ++i) {
        PyObject* v = PyIter_Next(it.ptr());
        // A null without an error set means the iterator ran out. For example, two items give "not
        // enough values to unpack (expected 4, got 2)".
        if (!v) {
            if (PyErr_Occurred()) fail();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %d)", i);
            fail();
        }
        out[i] = py::reinterpret_steal<py::object>(v);
    }
    // A fifth item is an error; an exception raised while fetching it is propagated by the check
    // after this block.
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
        fail();
    }
    if (PyErr_Occurred()) fail();
}

kit::Coro worker_reply(py::object self, py::object response) {
    // A None response raises a plain Exception, which _reply_or_error turns into an error reply.
    if (response.is_none()) kit::raise(PyExc_Exception, "No response returned from NewWorker");
    py::object attachment = get_item(response, N().funcNameAttachment);
    py::object name = get_item(response, N().funcName);
    // With an attachment the reply name becomes name + "_" + attachment: funcName "f" and
    // attachment "x" give "f_x".
    if (!attachment.is_none()) {
        name = steal(PyNumber_Add(name.ptr(), N().underscore));
        name = steal(PyNumber_Add(name.ptr(), attachment.ptr()));
    }
    py::object call_id = get(response, N().callId, Py_None);
    std::array<py::object, 4> prepared;
    {
        py::object value = get_item(response, N().returnValue);
        kit::MethodLookup preparer(self, own_members().prepare_stream);
        // prepare_stream yields four values: the start message's return value, the stream id, the
        // iterator (None when nothing is streamed) and a last value passed to send_stream.
        unpack4(preparer.own() ? body::prepare_stream(self, value) : preparer.call({value}), prepared);
    }
    const py::object& iterator = prepared[2];
    // Without an iterator a single message is sent, and its return value is the response's own
    // returnValue, not prepared[0].
    if (iterator.is_none()) {
        py::dict msg;
        if (PyDict_SetItem(msg.ptr(), N().funcName, name.ptr()) < 0 ||
            PyDict_SetItem(msg.ptr(), N().callId, call_id.ptr()) < 0 ||
            PyDict_SetItem(msg.ptr(), N().return_, get_item(response, N().returnValue).ptr()) < 0)
            fail();
        py::object is_binary = get_item(response, N().isReturnBinary);
        kit::MethodLookup sender(self, own_members().send_serialized);
        // The built-in send_serialized is called directly; an override of it is called through the
        // instance.
        if (sender.own())
            body::send_serialized(self, msg, is_binary);
        else
            sender.call({msg, is_binary});
        co_return py::none();
    }
    py::dict start;
    start[N().funcName] = name;
    start[N().callId] = call_id;
    start[N().return_] = prepared[0];
    start[N().stream_id] = prepared[1];
    start[N().streaming] = py::handle(N().start);
    // The start message always goes through the instance's sendSerializedMessage attribute.
    call_method(self, N().sendSerializedMessage, {start, get_item(response, N().isReturnBinary)});
    py::object streamed =
        call_method(self, N().send_stream, {get_item(response, N().funcName), call_id, prepared[1], iterator, prepared[3]});
    co_await streamed;
    co_return py::none();
}

constexpr kit::Signature kWorkerReplySig{"self, response"};
py::object worker_reply_impl(kit::Call& c) {
    auto [self, response] = kit::args<kWorkerReplySig, "self", "response">(c);
    return worker_reply(self, response).py(c);
}

// ----------------------------------------------------------------------------------------------
// _reply_or_error
// ----------------------------------------------------------------------------------------------

kit::Coro reply_or_error(py::object self, py::object response) {
    py::object failure;
    try {
        // The built-in WorkerReply is awaited directly; an override is called and its result
        // awaited.
        kit::MethodLookup replier(self, own_members().worker_reply);
        if (replier.own()) {
            co_await worker_reply(self, response);
        } else {
            py::object replied = replier.call({response});
            co_await replied;
        }
        co_return py::none();
    } catch (...) {
        // Any failure of the reply, from preparing the stream to sending, is logged and reported
        // to the client as a serialization error.
        failure = kit::caught_exception();
    }
    py::object func_name = get_item(response, N().funcName);
    log_error(text({lit("Failed to send reply for "), func_name, lit(": "), type_name(failure), lit(": "), failure}),
              failure);
    py::object err_text = text({lit("Failed to serialize return value: "), failure});
    // The error goes out as _safe_send_error(funcName, callId or None, text, True).
    call_method(self, N()._safe_send_error, {func_name, get(response, N().callId, Py_None), err_text, Py_True});
    co_return py::none();
}

constexpr kit::Signature kReplyOrErrorSig{"self, response"};
py::object reply_or_error_impl(kit::Call& c) {
    auto [self, response] = kit::args<kReplyOrErrorSig, "self", "response">(c);
    return reply_or_error(self, response).py(c);
}

// ----------------------------------------------------------------------------------------------
// WorkerError
// ----------------------------------------------------------------------------------------------

constexpr kit::Signature kWorkerErrorSig{"self, failure"};
py::object worker_error_impl(kit::Call& c) {
    auto [self, failure] = kit::args<kWorkerErrorSig, "self", "failure">(c);
    // Accepts any exception. Missing attributes fall back to a placeholder name, str(failure), an
    // empty traceback and call id None.
    py::object name = get_attr_or(failure, N().func_name, lit("function name not yet set"));
    py::object dflt_text = str_of(failure);
    py::object error_text = get_attr_or(failure, N().error_text, dflt_text);
    py::object tb = get_attr_or(failure, N().traceback_text, N().empty);
    py::object call_id = get_attr_or(failure, N().call_id, Py_None);

    log_error(text({lit("Function "), name, lit(" failed:\n with error "), error_text, lit(" \nTraceback: "), tb}));

    py::dict msg;
    msg[N().funcName] = name;
    msg[N().callId] = call_id;
    msg[N().error] = error_text;
    // The traceback is sent only when send_tracebacks_to_client is true; otherwise the field is an
    // empty string.
    msg[N().traceback] = truth(get_attr(self, N().send_tracebacks_to_client)) ? tb : py::reinterpret_borrow<py::object>(N().empty);
    try {
        call_method(self, N().sendSerializedMessage, {msg, Py_True});
    } catch (py::error_already_set& e) {
        static PyObject* s_exc_mod = interned("autobahn.exception");
        static PyObject* s_disconnected = interned("Disconnected");
        // autobahn's Disconnected is imported only on this failure path. Disconnected,
        // ConnectionError and OSError are logged; any other error propagates.
        py::object disconnected = get_attr(steal(PyImport_Import(s_exc_mod)), s_disconnected);
        py::object kinds = py::make_tuple(disconnected, py::handle(PyExc_ConnectionError), py::handle(PyExc_OSError));
        if (!e.matches(kinds)) throw;
        py::object exc = kit::exc_value(e);
        log_error(text({lit("Connection error while sending error for "), name, lit(": "), type_name(exc), lit(": "), exc}));
    }
    return py::none();
}

// ----------------------------------------------------------------------------------------------
// Registration
// ----------------------------------------------------------------------------------------------

constexpr kit::Member kWorkerReplyMember{"WorkerReply", kWorkerReplySig, worker_reply_impl, kit::coroutine,
    "Coroutine: send a call's reply message {\"funcName\", \"callId\", \"return\"}, or, for a\n"
    "streamed result, the start message followed by the stream.\n\n"
    ":param response: the response record NewWorker filled in"};
constexpr kit::Member kWorkerErrorMember{"WorkerError", kWorkerErrorSig, worker_error_impl, kit::plain,
    "Log a failed call and send the client its error message {\"funcName\", \"callId\",\n"
    "\"error\", \"traceback\"} (the traceback only when send_tracebacks_to_client is true).\n\n"
    ":param failure: an RPCWorkerError, or any other exception"};
constexpr kit::Member kNewWorkerMember{"NewWorker", kNewWorkerSig, new_worker_impl, kit::coroutine,
    "Coroutine: run one call on the event loop through localPythonFunctionCall.\n\n"
    ":param function: the call message\n"
    ":return: the response record with the function's result\n"
    ":raises RPCWorkerError: when the call fails"};
constexpr kit::Member kReplyOrErrorMember{"_reply_or_error", kReplyOrErrorSig, reply_or_error_impl, kit::coroutine};
constexpr kit::Member kLocalPythonFunctionCallMember{
    "localPythonFunctionCall", kLocalPythonFunctionCallSig, local_call_impl, kit::coroutine,
    "Coroutine: call the function registered as `funcName`, awaiting it when it is a coroutine\n"
    "function (defaultFunc when the name is not registered).\n\n"
    ":param funcName: the registered name\n"
    ":param session_id: passed on when the function takes a session_id parameter\n"
    ":param kwargs: the call's arguments\n"
    ":return: the function's result"};

}  // namespace

// Entry points to the built-in coroutine bodies for other files.
kit::Coro body::worker_reply(py::object self, py::object response) { return rpc::worker_reply(self, response); }
kit::Coro body::new_worker(py::object self, py::object function) { return rpc::new_worker(self, function); }

KIT_PIECE(rpc::items(), "RPCWorkerError", define_worker_error);
// Members registered with own_method_piece are the ones kit::MethodLookup can recognise as
// built-in, which enables the direct-call fast paths above.
KIT_PIECE(rpc::members(), kWorkerReplyMember.name,
          (rpc::own_method_piece<kWorkerReplyMember, &rpc::OwnMembers::worker_reply>));
KIT_PIECE(rpc::members(), kWorkerErrorMember.name, rpc::method_piece<kWorkerErrorMember>);
KIT_PIECE(rpc::members(), kNewWorkerMember.name,
          (rpc::own_method_piece<kNewWorkerMember, &rpc::OwnMembers::new_worker>));
KIT_PIECE(rpc::members(), kReplyOrErrorMember.name, rpc::method_piece<kReplyOrErrorMember>);
KIT_PIECE(rpc::members(), kLocalPythonFunctionCallMember.name,
          (rpc::own_method_piece<kLocalPythonFunctionCallMember, &rpc::OwnMembers::local_call>));

}  // namespace rpc
