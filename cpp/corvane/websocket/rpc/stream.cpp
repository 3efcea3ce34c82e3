// Result streaming: recognising a generator in a result, and draining it to the client as row
// messages followed by an end message, with one row held back so that the last row can carry
// the row count.
#include "rpc.hpp"
#include "own_members.hpp"
#include "args.hpp"

#include <string>

namespace rpc {
namespace {

using namespace kit::pyops;

// Turns a function's result into a stream of messages when it is, or holds, a generator.
// prepare_stream finds the first generator: the result itself, or the first one among a dict's
// values or a list's items. It puts the stream marker in its place and draws a 10-character stream
// id. send_stream records the current task in _streaming_tasks and awaits _send_stream_impl, which
// sends one row message per item and then an end message. Afterwards send_stream closes the
// iterator and removes the task, whatever the outcome. A client cancellation is seen through
// call_id or stream_id entries in _cancelled_streams, checked before each row is built.
const char* const kStreamMarker = "@#$+Stream_#@$";

struct Names {
    PyObject* asyncio = interned("asyncio");
    PyObject* types = interned("types");
    PyObject* collections_abc = interned("collections.abc");
    PyObject* shortuuid = interned("shortuuid");
    PyObject* sleep = interned("sleep");
    PyObject* isOpen = interned("isOpen");
    PyObject* aclose = interned("aclose");
    PyObject* close = interned("close");
    PyObject* aiter = interned("__aiter__");
    PyObject* anext = interned("__anext__");
    PyObject* sendSerializedMessage = interned("sendSerializedMessage");
    PyObject* cancelled_streams = interned("_cancelled_streams");
    PyObject* streaming_tasks = interned("_streaming_tasks");
};
const Names& N() {
    // The Names block is allocated once and never freed, so the returned reference stays valid for
    // the life of the process.
    static const Names* n = new Names();  // plain pointers to immortal interned strings
    return *n;
}

// Exact builtin value types: none of them is a generator or has __aiter__, so they skip the
// attribute and ABC tests on the hot path of every reply.
bool plain_value(py::handle v) {
    // The type tests are exact. A dict or str subclass is not plain and goes through the full
    // generator tests.
    PyTypeObject* t = Py_TYPE(v.ptr());
    return v.is_none() || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
           t == &PyBool_Type || t == &PyBytes_Type || t == &PyDict_Type || t == &PyList_Type ||
           t == &PyTuple_Type;
}

// The three asynchronous tests, in their order.
bool is_async_streamable(py::handle v, py::handle types, py::handle abc) {
    if (plain_value(v)) return false;
    // Asynchronous generators are recognised by type, then by the ABC, and finally by any object
    // that has __aiter__.
    if (is_instance(v, types.attr("AsyncGeneratorType"))) return true;
    if (is_instance(v, abc.attr("AsyncGenerator"))) return true;
    return bool(find_attr(v, N().aiter));
}

// ---------------------------------------------------------------------------------------------
// prepare_stream(returnValue) -> (value, stream_id, stream_iterator, is_asyncio_generator)
// ---------------------------------------------------------------------------------------------

py::object prepare_stream(py::handle returnValue) {
    py::object value = py::reinterpret_borrow<py::object>(returnValue);
    py::object lg = this_module.logger();
    bool dbg = kit::is_enabled(lg, 10);
    if (dbg) {
        kit::log(lg, 10, "prepare_stream called");
        kit::log(lg, 10, "returnValue type: " + py::str(py::type::handle_of(value)).cast<std::string>());
    }

    py::object iterator = py::none();
    bool is_async = false;
    // Plain dicts and lists are searched for a generator inside them. Tuples and other plain
    // values are returned unchanged with stream id -1.
    if (!plain_value(value) || PyDict_Check(value.ptr()) || PyList_Check(value.ptr())) {
        py::object types = sys_module(N().types);
        py::object abc = sys_module(N().collections_abc);
        // At the top level, asynchronous iteration is tested before the ordinary generator type.
        if (is_async_streamable(value, types, abc)) {
            iterator = value;
            is_async = true;
            value = py::str(kStreamMarker);
        } else if (is_instance(value, types.attr("GeneratorType"))) {
            iterator = value;
            value = py::str(kStreamMarker);
        } else {
            // Inside a container the order is reversed: an ordinary generator is tested before the
            // asynchronous tests.
            auto probe = [&](py::handle v) -> int {  // 0 nothing, 1 ordinary, 2 asynchronous
                if (plain_value(v)) return 0;
                if (is_instance(v, types.attr("GeneratorType"))) return 1;
                if (is_async_streamable(v, types, abc)) return 2;
                return 0;
            };
            if (PyDict_CheckExact(value.ptr())) {
                // Walk the entries in iteration order; the map is changed in place (replacing
                // the value of an existing key does not disturb the walk, and it stops there).
                PyObject *k, *v;
                Py_ssize_t pos = 0;
                while (PyDict_Next(value.ptr(), &pos, &k, &v)) {
                    int kind = probe(v);
                    if (kind) {
                        py::object key = py::reinterpret_borrow<py::object>(k);
                        iterator = py::reinterpret_borrow<py::object>(v);
                        is_async = kind == 2;
                        // Only the first generator found is replaced and streamed. Later ones stay
                        // in the value as they are.
                        if (PyDict_SetItem(value.ptr(), key.ptr(), py::str(kStreamMarker).ptr()) < 0)
                            throw py::error_already_set();
                        break;
                    }
                }
            } else if (PyDict_Check(value.ptr())) {
                // A map subclass: its own items() decides the walk.
                py::object found_key;
                for (py::handle kv : value.attr("items")()) {
                    py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
                    int kind = probe(pair[1]);
                    if (kind) {
                        found_key = pair[0];
                        iterator = pair[1];
                        is_async = kind == 2;
                        break;
                    }
                }
                // The item is set after the loop ends, so the subclass's items() iteration is
                // never disturbed by the write.
                if (found_key && PyObject_SetItem(value.ptr(), found_key.ptr(), py::str(kStreamMarker).ptr()) < 0)
                    throw py::error_already_set();
            } else if (PyList_Check(value.ptr())) {
                // Only the list's own items are probed. A generator nested one level deeper, for
                // example in a dict inside the list, is not found.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
                    py::object v = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
                    int kind = probe(v);
                    if (kind) {
                        iterator = v;
                        is_async = kind == 2;
                        if (PyObject_SetItem(value.ptr(), py::int_(i).ptr(), py::str(kStreamMarker).ptr()) < 0)
                            throw py::error_already_set();
                        break;
                    }
                }
            }
        }
    }

    py::object stream_id;
    // A found generator gets a random 10-character id, while "no stream" is signalled by the
    // integer -1.
    if (!iterator.is_none())
        stream_id = sys_module(N().shortuuid).attr("ShortUUID")().attr("random")(py::arg("length") = 10);
    else
        stream_id = py::int_(-1);

    if (dbg)
        kit::log(lg, 10,
                 "Stream prepared: stream_id=" + py::str(stream_id).cast<std::string>() +
                     ", is_asyncio_generator=" + (is_async ? "True" : "False"));
    return py::make_tuple(value, stream_id, iterator, py::bool_(is_async));
}

constexpr kit::Signature kPrepareStreamSig{"self, returnValue"};
py::object prepare_stream_impl(kit::Call& c) { return prepare_stream(kit::arg<kPrepareStreamSig, "returnValue">(c)); }

// ---------------------------------------------------------------------------------------------
// Closing the iterator
// ---------------------------------------------------------------------------------------------

// Close inside the row loop: an Exception is ignored, a cancellation is not.
kit::Coro close_iterator_in_loop(py::object iterator) {
    // aclose is preferred over close when both exist.
    auto aclose = find_attr(iterator, N().aclose);
    if (aclose) {
        try {
            co_await aclose();
        } catch (py::error_already_set& e) {
            // Ordinary exceptions from closing are ignored. A cancellation, which is a
            // BaseException, propagates.
            if (!kit::is_exception(e)) throw;
        }
    } else if (auto close = find_attr(iterator, N().close)) {
        try {
            close();
        } catch (py::error_already_set& e) {
            if (!kit::is_exception(e)) throw;
        }
    }
    co_return py::none();
}

py::object awaitable(kit::Coro&& coro) { return std::move(coro).py("_close_iterator", "_close_iterator"); }

// ---------------------------------------------------------------------------------------------
// The row loop
// ---------------------------------------------------------------------------------------------

struct StreamState {
    // rows counts the rows built so far, and serves as both the next row's index and the final
    // total.
    py::object self, funcName, call_id, stream_id, iterator;
    long long rows = 0;

    // Send one message: false when the connection is closed or the send failed.
    bool try_send(py::handle payload) {
        auto is_open = find_attr(self, N().isOpen);
        // isOpen is called only when the attribute exists and is truthy. If it reports closed,
        // nothing is sent and false is returned.
        if (is_open && truth(is_open) && !truth(is_open())) return false;
        try {
            self.attr(N().sendSerializedMessage)(payload, true);
            return true;
        } catch (py::error_already_set& e) {
            if (!kit::is_exception(e)) throw;
            if (e.matches(disconnected_type())) return false;
            py::object lg = this_module.logger();
            // The debug text is built only when debug logging is on.
            kit::debug(lg, [&] { return "send_stream error: " + kit::exc_text(kit::exc_value(e)); });
            return false;
        }
    }

    bool cancelled() {
        py::object set = self.attr(N().cancelled_streams);
        // A client may cancel by call id or by stream id, and either one stops the stream.
        if (contains(set, call_id)) return true;
        return contains(set, stream_id);
    }

    // Both keys are removed so that the set does not keep entries of finished streams.
    void discard_keys() {
        py::object set = self.attr("_cancelled_streams");
        py::object discard = set.attr("discard");
        discard(call_id);
        discard(stream_id);
    }

    py::dict end_message(bool cancelled_form) {
        py::dict m;
        m["funcName"] = funcName;
        m["callId"] = call_id;
        m["stream_complete"] = true;
        // stream_empty is true only when no row was ever built.
        m["stream_empty"] = py::bool_(rows == 0);
        if (cancelled_form) m["stream_cancelled"] = true;
        m["stream_id"] = stream_id;
        m["streaming"] = "end";
        return m;
    }

    void send_cancelled_end() {
        discard_keys();
        py::dict end = end_message(true);
        try_send(end);
    }

    py::dict row(py::handle item) {
        py::dict m;
        m["funcName"] = funcName;
        m["callId"] = call_id;
        if (Py_IS_TYPE(item.ptr(), &PyTuple_Type)) {
            Py_ssize_t n = PyTuple_GET_SIZE(item.ptr());
            // These mirror Python's tuple-unpacking errors. A tuple of exactly two values is read
            // as (item, total), and any other length raises ValueError.
            if (n > 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
            if (n < 2)
                kit::raise(PyExc_ValueError,
                           "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
            m["stream_item"] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 0));
            // The index is 0-based, because rows is incremented only after the row has been built.
            m["stream_index"] = py::int_(rows);
            m["stream_total"] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(item.ptr(), 1));
        } else {
            m["stream_item"] = item;
            m["stream_index"] = py::int_(rows);
        }
        m["stream_id"] = stream_id;
        m["streaming"] = "row";
        return m;
    }
};

// The parameters of send_stream and _send_stream_impl.
constexpr kit::Signature kSendStreamSig{"self, funcName, call_id, stream_id, stream_iterator, is_asyncio_generator"};

kit::Coro send_stream_impl(py::object self, py::object funcName, py::object call_id, py::object stream_id,
                           py::object iterator, py::object is_async_flag) {
    StreamState st{self, funcName, call_id, stream_id, iterator};
    py::object held = py::none();
    // stream_delay_ms of 250 gives a pause of 0.25 seconds. The default 0 gives 0.0, which still
    // yields to the event loop once between rows.
    py::object pause = py::reinterpret_steal<py::object>(
        PyNumber_TrueDivide(self.attr("stream_delay_ms").ptr(), py::int_(1000).ptr()));
    if (!pause) throw py::error_already_set();
    bool cancelled = false;
    const bool is_async = truth(is_async_flag);

    py::object ait, it;
    if (is_async) {
        ait = iterator.attr("__aiter__")();
    } else {
        it = py::reinterpret_steal<py::object>(PyObject_GetIter(iterator.ptr()));
        if (!it) throw py::error_already_set();
    }

    for (;;) {
        py::object item;
        if (is_async) {
            bool exhausted = false;
            try {
                item = co_await ait.attr(N().anext)();
            } catch (py::error_already_set& e) {
                // StopAsyncIteration ends the loop normally. Any other error from the generator
                // leaves the coroutine.
                if (!e.matches(PyExc_StopAsyncIteration)) throw;
                exhausted = true;
            }
            if (exhausted) break;
        } else {
            PyObject* r = PyIter_Next(it.ptr());
            if (!r) {
                if (PyErr_Occurred()) throw py::error_already_set();
                break;
            }
            item = py::reinterpret_steal<py::object>(r);
        }

        // The check comes after the next item is fetched and before it is built or sent, so that
        // item is discarded.
        if (st.cancelled()) {
            cancelled = true;
            break;
        }
        py::dict row = st.row(item);
        // Each row is held until the next one arrives. For items a, b, c: a is held; b sends a; c
        // sends b; after the loop c goes out last with the total.
        if (!held.is_none()) {
            if (!st.try_send(held)) {
                // A failed send ends the stream quietly without an end message. Only an
                // asynchronous iterator is closed here; send_stream closes iterators again in any
                // case.
                if (is_async) co_await awaitable(close_iterator_in_loop(iterator));
                co_return py::none();
            }
            // The pause falls between rows; none comes before the first row.
            co_await sys_module(N().asyncio).attr(N().sleep)(pause);
        }
        held = row;
        st.rows += 1;
    }

    if (cancelled) {
        py::object lg = this_module.logger();
        kit::log(lg, 20,
                 "Stream " + py::str(stream_id).cast<std::string>() + " (" + py::str(funcName).cast<std::string>() +
                     ") cancelled after " + std::to_string(st.rows) + " row(s)");
        // The iterator is closed before the cancelled end message is sent.
        co_await awaitable(close_iterator_in_loop(iterator));
        st.send_cancelled_end();
        co_return py::none();
    }

    if (!held.is_none()) {
        // The last row's stream_total is overwritten with the row count, even when the item
        // supplied its own total. For three rows the total is 3.
        held["stream_total"] = py::int_(st.rows);
        held["stream_last_message"] = true;
        if (!st.try_send(held)) co_return py::none();
    }
    // The pause happens even when no row was sent, before the end message.
    co_await sys_module(N().asyncio).attr(N().sleep)(pause);
    py::dict end = st.end_message(false);
    // The keys are discarded before the end message is sent, so a failed final send still removes
    // them.
    st.discard_keys();
    st.try_send(end);
    co_return py::none();
}

py::object send_stream_impl_entry(kit::Call& c) {
    auto [self, funcName, call_id, stream_id, stream_iterator, is_asyncio_generator] =
        kit::args<kSendStreamSig,
                  "self", "funcName", "call_id", "stream_id", "stream_iterator", "is_asyncio_generator">(c);
    return send_stream_impl(self, funcName, call_id, stream_id, stream_iterator, is_asyncio_generator).py(c);
}

// ---------------------------------------------------------------------------------------------
// send_stream: registers the task, runs the loop, and closes the iterator on every way out.
// ---------------------------------------------------------------------------------------------

kit::Coro send_stream(py::object self, py::object funcName, py::object call_id, py::object stream_id,
                      py::object iterator, py::object is_async) {
    py::object task = py::none();
    try {
        // current_task() raises RuntimeError when no event loop is running. That case is treated
        // as no task, and the task is then not tracked.
        task = sys_module(N().asyncio).attr("current_task")();
    } catch (py::error_already_set& e) {
        if (!kit::is_exception(e)) throw;
        task = py::none();
    }
    py::object tasks = py::none();
    {
        auto existing = find_attr(self, N().streaming_tasks);
        if (existing && !existing.is_none()) {
            tasks = existing;
        } else {
            // A missing or None _streaming_tasks is replaced by a fresh set. If storing the set
            // fails, the task is not tracked.
            py::object fresh = py::reinterpret_steal<py::object>(PySet_New(nullptr));
            try {
                self.attr("_streaming_tasks") = fresh;
                tasks = fresh;
            } catch (py::error_already_set& e) {
                if (!kit::is_exception(e)) throw;
            }
        }
    }
    const bool tracked = !task.is_none() && !tasks.is_none();
    // Tracking lets onClose cancel this stream when the connection closes.
    if (tracked) tasks.attr("add")(task);

    std::exception_ptr failed;
    bool closing = false;  // the coroutine itself is being closed: no more suspension allowed
    try {
        co_await self.attr("_send_stream_impl")(funcName, call_id, stream_id, iterator, is_async);
    } catch (py::error_already_set& e) {
        // GeneratorExit means this coroutine is itself being closed, and it may no longer suspend.
        // In that case aclose() is not awaited.
        closing = e.matches(PyExc_GeneratorExit);
        failed = std::current_exception();
    } catch (...) {
        failed = std::current_exception();
    }

    // Clean-up. Nothing here replaces the stream's own outcome.
    std::exception_ptr cleanup_failed;
    try {
        if (tracked) tasks.attr("discard")(task);
    } catch (...) {
        cleanup_failed = std::current_exception();
    }
    py::object aclose, close;
    try {
        aclose = find_attr(iterator, N().aclose);
        if (!aclose) close = find_attr(iterator, N().close);
    } catch (...) {
        if (!cleanup_failed) cleanup_failed = std::current_exception();
    }
    if (aclose && !closing) {
        try {
            co_await aclose();
        } catch (...) {
            // Anything raised by aclose(), cancellation included, is absorbed.
        }
    } else if (close && !aclose) {
        try {
            close();
        } catch (py::error_already_set& e) {
            // An ordinary exception from close() is ignored. A BaseException from it is kept only
            // when the stream itself did not fail.
            if (!kit::is_exception(e) && !failed) cleanup_failed = std::current_exception();
        }
    }
    // The stream's own failure takes precedence over any clean-up failure.
    if (failed) std::rethrow_exception(failed);
    if (cleanup_failed) std::rethrow_exception(cleanup_failed);
    co_return py::none();
}

py::object send_stream_entry(kit::Call& c) {
    auto [self, funcName, call_id, stream_id, stream_iterator, is_asyncio_generator] =
        kit::args<kSendStreamSig,
                  "self", "funcName", "call_id", "stream_id", "stream_iterator", "is_asyncio_generator">(c);
    return send_stream(self, funcName, call_id, stream_id, stream_iterator, is_asyncio_generator).py(c);
}

constexpr kit::Member kPrepareStreamMember{"prepare_stream", kPrepareStreamSig, prepare_stream_impl, kit::plain,
    "Find a generator to stream in a function's result.\n\n"
    ":param returnValue: the result (a generator, or a map or list holding one)\n"
    ":return: (value to send, stream id, stream iterator, is_asyncio_generator); the generator in\n"
    "    the value is replaced by the stream marker. Without one: (returnValue, -1, None, False)"};
constexpr kit::Member kSendStreamMember{
    "send_stream", kSendStreamSig, send_stream_entry, kit::coroutine,
    "Coroutine: send the rows of a streamed result to the client, then the end message.\n\n"
    ":param funcName: the called function's name\n"
    ":param call_id: the call's callId (None when it had none)\n"
    ":param stream_id: the stream's id, from prepare_stream\n"
    ":param stream_iterator: the (async) iterator of rows, from prepare_stream\n"
    ":param is_asyncio_generator: True for an asynchronous iterator\n"
    "A failed send or a cancellation by the client ends the stream quietly; another exception\n"
    "is raised after the iterator was closed."};
constexpr kit::Member kSendStreamImplMember{
    "_send_stream_impl", kSendStreamSig, send_stream_impl_entry, kit::coroutine};

KIT_PIECE(rpc::members(), kPrepareStreamMember.name,
          (rpc::own_method_piece<kPrepareStreamMember, &rpc::OwnMembers::prepare_stream>));
KIT_PIECE(rpc::members(), kSendStreamMember.name, rpc::method_piece<kSendStreamMember>);
KIT_PIECE(rpc::members(), kSendStreamImplMember.name, rpc::method_piece<kSendStreamImplMember>);

}  // namespace

// The self argument is unused; only the result value is examined.
py::object body::prepare_stream(py::handle, py::handle returnValue) { return rpc::prepare_stream(returnValue); }
}  // namespace rpc
