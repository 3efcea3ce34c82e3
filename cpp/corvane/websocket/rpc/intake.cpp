// Frame intake: onMessage decodes every client frame (JSON text, msgpack binary, or the blob of
// an announced upload) and _handle_control routes each decoded message: calls to the
// dispatcher, upload announces into the upload queue, stream cancels into the cancelled set,
// callback replies to the callback runner.
//
// Uploads pair with blobs in arrival order: from a frame's decoding to its queue operation
// (append or take) nothing suspends, so the first step of each frame's task does both.
#include "rpc.hpp"

#include <initializer_list>
#include <string>

namespace {
namespace py = pybind11;

// Interned names, made once at module init and never released.
struct Names {
    PyObject *funcName, *callId, *args, *isBinary, *isReturnBinary, *blob, *session_id,
        *stream_cancel, *stream_id, *return_, *input, *get, *popleft, *append, *pop, *add,
        *decode, *utf8, *loads, *unpackb, *warning, *error, *info, *debug, *exc_info, *name__,
        *pending_binary, *max_pending_binary, *cancelled_streams, *max_cancelled_streams,
        *switcher, *requires_auth, *is_authenticated, *safe_send_error, *NewWorker, *WorkerReply,
        *WorkerError, *handle_control, *callPythonFunction, *callPythonCallbackFunction,
        *validate_input, *check_rate_limit, *RPCWorkerError, *unknown;
};
Names* N = nullptr;

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::error_already_set();
    return o;
}

void init_names() {
    if (N) return;
    N = new Names{
        intern("funcName"), intern("callId"), intern("args"), intern("isBinary"),
        intern("isReturnBinary"), intern("blob"), intern("session_id"), intern("stream_cancel"),
        intern("stream_id"), intern("return"), intern("input"), intern("get"), intern("popleft"),
        intern("append"), intern("pop"), intern("add"), intern("decode"), intern("utf-8"),
        intern("loads"), intern("unpackb"), intern("warning"), intern("error"), intern("info"),
        intern("debug"), intern("exc_info"), intern("__name__"), intern("_pending_binary"),
        intern("_max_pending_binary"), intern("_cancelled_streams"),
        intern("_max_cancelled_streams"), intern("switcher"), intern("requires_auth"),
        intern("_is_authenticated"), intern("_safe_send_error"), intern("NewWorker"),
        intern("WorkerReply"), intern("WorkerError"), intern("_handle_control"),
        intern("callPythonFunction"), intern("callPythonCallbackFunction"),
        intern("_validate_input"), intern("_check_rate_limit"), intern("RPCWorkerError"),
        intern("unknown")};
}

// ---- small helpers over the C API (each raises the Python error as error_already_set) -------

py::object steal(PyObject* p) {
    if (!p) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(p);
}
py::object borrow(PyObject* p) { return py::reinterpret_borrow<py::object>(p); }

py::object getattr(py::handle o, PyObject* name) { return steal(PyObject_GetAttr(o.ptr(), name)); }

// o.name(*args), looked up on the object at call time
py::object call_method(py::handle o, PyObject* name, std::initializer_list<py::handle> args = {}) {
    PyObject* stack[8];
    size_t n = 0;
    stack[n++] = o.ptr();
    for (auto a : args) stack[n++] = a.ptr();
    return steal(PyObject_VectorcallMethod(name, stack, n, nullptr));
}

bool truth(py::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool contains(py::handle container, PyObject* key) {
    int r = PySequence_Contains(container.ptr(), key);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool ge(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// m.get(key) / m.get(key, dflt): the dict's own lookup for plain dicts, the method otherwise
py::object get(py::handle m, PyObject* key, PyObject* dflt = nullptr) {
    if (PyDict_CheckExact(m.ptr())) {
        PyObject* v = PyDict_GetItemWithError(m.ptr(), key);
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return borrow(dflt ? dflt : Py_None);
    }
    if (dflt) return call_method(m, N->get, {key, dflt});
    return call_method(m, N->get, {key});
}

py::object getitem(py::handle m, PyObject* key) { return steal(PyObject_GetItem(m.ptr(), key)); }
void setitem(py::handle m, PyObject* key, py::handle v) {
    if (PyObject_SetItem(m.ptr(), key, v.ptr()) < 0) throw py::error_already_set();
}

py::object str(py::handle o) { return steal(PyObject_Str(o.ptr())); }

// "".join(parts), each part a str or a C text
py::object cat(std::initializer_list<py::handle> parts) {
    py::tuple t(parts.size());
    size_t i = 0;
    for (auto p : parts) t[i++] = py::reinterpret_borrow<py::object>(p);
    return steal(PyUnicode_Join(py::str("").ptr(), t.ptr()));
}

py::object sys_module(const char* name) {
    PyObject* m = PyImport_GetModule(py::str(name).ptr());
    if (m) return steal(m);
    if (PyErr_Occurred()) throw py::error_already_set();
    return kit::import(name);
}

void log_at(PyObject* level_method, py::handle msg) {
    call_method(rpc::logger(), level_method, {msg});
}

void send_error(py::handle self, py::handle name, py::handle call_id, py::handle text,
                py::handle is_binary) {
    call_method(self, N->safe_send_error, {name, call_id, text, is_binary});
}

// ---- upload announces -------------------------------------------------------------------------

// The announce path: validation, rate limit, queue bound, then the work item joins the queue.
// Plain calls only, so the queue operation happens in the frame's first step.
void announce(py::handle self, py::handle obj, py::handle call_id) {
    py::object refused;
    try {
        call_method(self, N->validate_input, {obj});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        refused = e.value();
    }
    if (refused) {
        send_error(self, get(obj, N->funcName, N->unknown), call_id,
                   cat({py::str("Invalid input: "), str(refused)}), Py_True);
        return;
    }
    py::object name = getitem(obj, N->funcName);
    if (!truth(call_method(self, N->check_rate_limit, {name}))) {
        send_error(self, name, call_id,
                   cat({py::str("Rate limit exceeded for function "), str(name),
                        py::str(". Please try again later.")}),
                   Py_True);
        return;
    }
    py::object pending = getattr(self, N->pending_binary);
    py::object waiting = steal(PyLong_FromSsize_t(PyObject_Length(pending.ptr())));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (ge(waiting, getattr(self, N->max_pending_binary))) {
        send_error(self, name, call_id, py::str("Too many binary uploads awaiting their blob."),
                   Py_True);
        return;
    }
    py::dict item;
    item[N->funcName] = name;
    item[N->callId] = call_id;
    item[N->args] = getitem(obj, N->args);
    item[N->blob] = py::none();
    item[N->session_id] = get(obj, N->session_id);
    call_method(pending, N->append, {item});
}

void record_cancel(py::handle self, py::handle value) {
    py::object streams = getattr(self, N->cancelled_streams);
    Py_ssize_t n = PyObject_Length(streams.ptr());
    if (n < 0) throw py::error_already_set();
    if (ge(steal(PyLong_FromSsize_t(n)), getattr(self, N->max_cancelled_streams)))
        call_method(streams, N->pop);
    call_method(streams, N->add, {value});
    log_at(N->info, cat({py::str("Stream cancel requested: "), str(value)}));
}

// ---- _handle_control ----------------------------------------------------------------------------

kit::Coro handle_control(py::object self, py::object obj) {
    py::object call_id = get(obj, N->callId);
    if (contains(obj, N->stream_cancel)) {
        py::object stream_id = get(obj, N->stream_id);
        if (truth(call_id)) record_cancel(self, call_id);
        if (truth(stream_id)) record_cancel(self, stream_id);
        co_return py::none();
    }
    if (contains(obj, N->args)) {
        setitem(obj, N->isReturnBinary, Py_False);
        py::object args = getitem(obj, N->args);
        bool upload = contains(args, N->isBinary);
        if (upload) {
            int eq = PyObject_RichCompareBool(getitem(args, N->isBinary).ptr(), Py_False, Py_EQ);
            if (eq < 0) throw py::error_already_set();
            upload = eq == 0;
        }
        if (!upload) {
            py::object dispatched = call_method(self, N->callPythonFunction, {obj});
            co_await dispatched;
            co_return py::none();
        }
        announce(self, obj, call_id);
        co_return py::none();
    }
    if (contains(obj, N->return_)) {
        py::object name = getitem(obj, N->funcName);
        py::object value = getitem(obj, N->return_);
        py::object runner = getattr(self, N->callPythonCallbackFunction);
        py::object kwargs;
        if (Py_TYPE(value.ptr()) == &PyDict_Type) {
            kwargs = value;
        } else {
            py::dict one;
            one[N->input] = value;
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
    py::object worker_error = getattr(rpc::module(), N->RPCWorkerError);
    int is_worker = PyObject_IsInstance(exc.ptr(), worker_error.ptr());
    if (is_worker < 0) throw py::error_already_set();
    if (is_worker) {
        call_method(self, N->WorkerError, {exc});
        return;
    }
    py::object text = cat({getattr(py::handle((PyObject*)Py_TYPE(exc.ptr())), N->name__),
                           py::str(": "), str(exc)});
    // JSONDecodeError and UnicodeDecodeError are ValueErrors
    bool known = PyErr_GivenExceptionMatches(exc.ptr(), PyExc_KeyError) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_ValueError) ||
                 PyErr_GivenExceptionMatches(exc.ptr(), PyExc_TypeError);
    py::object msg = cat({py::str(known ? "Error processing message: "
                                        : "Unexpected error processing message: "),
                          text});
    PyObject* kwnames = py::make_tuple(py::handle(N->exc_info)).release().ptr();
    py::object logger = rpc::logger();
    PyObject* stack[] = {logger.ptr(), msg.ptr(), exc.ptr()};
    PyObject* r = PyObject_VectorcallMethod(N->error, stack, 2, kwnames);
    Py_DECREF(kwnames);
    steal(r);
    send_error(self, func_name, call_id, text, is_binary);
}

py::object decode_utf8(py::handle payload) {
    if (PyBytes_CheckExact(payload.ptr()))
        return steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(payload.ptr()),
                                          PyBytes_GET_SIZE(payload.ptr()), "strict"));
    return call_method(payload, N->decode, {N->utf8});
}

// The blob of the oldest waiting upload. Returns the work item ready to run, or none when the
// call was refused by the login gate.
py::object take_blob(py::handle self, py::handle pending, py::handle payload) {
    py::object item = call_method(pending, N->popleft);
    py::object call_id = getitem(item, N->callId);
    py::object name = getitem(item, N->funcName);
    py::object entry = get(getattr(self, N->switcher), name.ptr());
    if (!entry.is_none() && truth(getattr(entry, N->requires_auth)) &&
        !truth(call_method(self, N->is_authenticated))) {
        send_error(self, name, call_id, py::str("Access denied! Login required."), Py_True);
        return py::none();
    }
    setitem(item, N->isReturnBinary, Py_False);
    setitem(item, N->blob, payload);
    py::object args = getitem(item, N->args);
    setitem(args, N->blob, payload);
    if (contains(args, N->isBinary) && PyObject_DelItem(args.ptr(), N->isBinary) < 0)
        throw py::error_already_set();
    return item;
}

kit::Coro on_message(py::object self, py::object payload, py::object is_binary) {
    py::object func_name = py::none();
    py::object call_id = py::none();
    try {
        if (truth(is_binary)) {
            py::object logger = rpc::logger();
            kit::debug(logger, [&] {
                Py_ssize_t n = PyObject_Length(payload.ptr());
                if (n < 0) throw py::error_already_set();
                return "Binary message received: " + std::to_string(n) + " bytes";
            });
            py::object pending = getattr(self, N->pending_binary);
            if (truth(pending)) {
                py::object item = take_blob(self, pending, payload);
                if (item.is_none()) co_return py::none();
                py::object worker = call_method(self, N->NewWorker, {item});
                py::object response = co_await worker;
                py::object reply = call_method(self, N->WorkerReply, {response});
                co_await reply;
                co_return py::none();
            }
            py::object obj;
            try {
                obj = call_method(sys_module("msgpack"), N->unpackb, {payload});
            } catch (py::error_already_set& e) {
                if (!kit::is_exception(e)) throw;
            }
            if (!obj) {
                log_at(N->warning,
                       py::str("Unexpected binary frame (no pending upload, not msgpack); dropping"));
                co_return py::none();
            }
            if (!PyDict_Check(obj.ptr())) co_return py::none();
            func_name = get(obj, N->funcName);
            call_id = get(obj, N->callId);
            py::object routed = call_method(self, N->handle_control, {obj});
            co_await routed;
        } else {
            py::object text = decode_utf8(payload);
            py::object obj = call_method(sys_module("json"), N->loads, {text});
            if (contains(obj, N->funcName)) func_name = getitem(obj, N->funcName);
            if (contains(obj, N->callId)) call_id = getitem(obj, N->callId);
            py::object routed = call_method(self, N->handle_control, {obj});
            co_await routed;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object exc = e.value();
        if (e.trace() && PyExceptionInstance_Check(exc.ptr()))
            PyException_SetTraceback(exc.ptr(), e.trace().ptr());
        report_failure(self, exc, func_name, call_id, is_binary);
    } catch (...) {
        py::object exc = kit::exception_object(std::current_exception());
        if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_Exception)) throw;
        report_failure(self, exc, func_name, call_id, is_binary);
    }
    co_return py::none();
}

// ---- members ------------------------------------------------------------------------------------

py::object on_message_impl(kit::Call& c) { return on_message(c.arg(0), c.arg(1), c.arg(2)).py(c); }
py::object handle_control_impl(kit::Call& c) { return handle_control(c.arg(0), c.arg(1)).py(c); }

void define_on_message(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("onMessage", "self, payload, isBinary", on_message_impl, true);
}
void define_handle_control(kit::ClassBuilder& cls, py::module_&) {
    init_names();
    cls.method("_handle_control", "self, obj", handle_control_impl, true);
}

}  // namespace

RPC_MEMBER("onMessage", define_on_message);
RPC_MEMBER("_handle_control", define_handle_control);
