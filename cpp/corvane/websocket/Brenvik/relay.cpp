// The relay loop pipe_loop and the push to clients callJSFunction, both coroutines on the event
// loop.
//
// Each cycle polls every factory end without waiting, takes one frame from each ready end, in
// the order the keys entered `subscription_pipes`, and pushes it, as text, to the key's clients.
// The poll and every receive run under `_pipe_lock` (the teardown closes ends under it too), so a
// torn-down end is never read; a receive from an end closed since the poll fails with ENOTSOCK.
// A frame that cannot be relayed (not UTF-8, its key torn down meanwhile, a failing push) is
// logged as a warning naming the key and dropped; the next frames and keys go on.
//
// An interrupt (Ctrl-C) that lands in the relay loop, in its poll most often, ends the loop
// without a log line; it is not the loop's to keep, though: it is raised again from a callback
// of the event loop, where it ends run_forever, and with it `run`, as a Ctrl-C anywhere else
// does.
#include "brenvik.hpp"

namespace brenvik {
namespace {
using namespace kit::pyops;

enum class Poll { ready, idle };

// One poll of the factory's poller: the map of ready sockets to their event masks, or none
// after a ZeroMQ error.
Poll poll_once(py::handle self, py::object& ready) {
    ready = py::none();
    try {
        py::object events;
        {
            kit::Locked held(pipe_lock(self));
            events = call_method(get_attr(self, "poller"), literal("poll"), {py::int_(0)});
        }
        ready = steal(PyDict_New());
        if (PyDict_MergeFromSeq2(ready.ptr(), events.ptr(), 1) < 0) fail();
    } catch (py::error_already_set& e) {
        if (!is_zmq_error(e)) throw;
        py::object exc = kit::exc_value(e);
        this_module.log("warning", "pipe_loop poll error: %s (errno=%s)", {exc, get_attr_or(exc, "errno", py::none())});
        ready = py::none();
        return Poll::idle;
    }
    return truth(ready) ? Poll::ready : Poll::idle;
}

// The keys of `subscription_pipes`, copied under `lock`.
py::object pipe_keys(py::handle self) {
    kit::Locked held(factory_lock(self));
    return steal(PySequence_List(get_attr(self, "subscription_pipes").ptr()));
}

// Receive the one frame of a ready end and build its push: the awaitable of callJSFunction, or
// null when the key has no ready end now or no clients (the frame is then dropped).
py::object take_frame(py::handle self, py::handle key, py::handle ready, py::handle zmq) {
    py::object pipe = get(get_attr(self, "subscription_pipes"), key);
    if (pipe.is_none()) return py::object();
    if (!compare(get(ready, pipe), get_attr(zmq, "POLLIN"), Py_EQ)) return py::object();

    py::object parts = call_method(key, literal("rsplit"), {literal("_"), py::int_(1)});
    py::object topic = get_item(parts, py::int_(-1));

    py::object frame;
    {
        kit::Locked held(pipe_lock(self));
        frame = call_method(pipe, literal("recv"), {get_attr(zmq, "NOBLOCK")});
    }
    py::object data = call_method(frame, literal("decode"), {literal("utf-8")});

    py::object members = get(get_attr(self, "clients"), key);
    if (members.is_none() || !truth(members)) return py::object();
    py::object name = get_item(get_attr(self, "service_subscriber_callbacks"), key);
    py::dict args;
    args["data"] = data;
    args["topic"] = topic;
    args["tick"] = get_attr(self, "tickcount");
    return call_method(self, literal("callJSFunction"), {key, name, args});
}

void dropped(py::handle key, py::handle failure) {
    this_module.log("warning", "pipe_loop dropped a frame for %s: %s", {key, describe(failure)});
}

// Raise `interrupt` again from the next turn of the running event loop.
void hand_on(py::handle interrupt) {
    py::object loop = get_attr(this_module.global("asyncio"), "get_running_loop")();
    py::cpp_function raise_again([](py::object exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
        fail();
    });
    call_method(loop, literal("call_soon"), {raise_again, interrupt});
}

kit::Coro pipe_loop_body(py::object self) {
    py::object tick = get_attr(self, "tickcount");
    set_attr(self, "tickcount", steal(PyNumber_Add(tick.ptr(), py::int_(1).ptr())));

    py::object interrupt;
    try {
        for (;;) {
            py::object zmq = this_module.global("zmq");
            py::object ready;
            Poll state = Poll::idle;
            py::object keys, cycle_failure;
            try {
                state = poll_once(self, ready);
                if (state == Poll::ready) keys = pipe_keys(self);
            } KIT_CAUGHT(cycle_failure)
            if (cycle_failure) {
                // Not one frame's fault: reported, and the loop goes on at the idle pace.
                kit::log_exc(this_module.logger(), "pipe_loop cycle failed: " + kit::exc_text(describe(cycle_failure)),
                             cycle_failure);
                state = Poll::idle;
            }
            py::object asyncio = this_module.global("asyncio");
            if (state == Poll::idle) {
                py::object nap = get_attr(asyncio, "sleep")(0.02);
                co_await nap;
                continue;
            }

            for (py::handle key_handle : keys) {
                py::object key = borrow(key_handle.ptr());
                py::object push, failure;
                try {
                    push = take_frame(self, key, ready, zmq);
                } KIT_CAUGHT(failure)
                if (failure) {
                    dropped(key, failure);
                    continue;
                }
                if (!push) continue;
                try {
                    co_await push;
                } KIT_CAUGHT(failure)
                if (failure) dropped(key, failure);
            }
            py::object yield_once = get_attr(asyncio, "sleep")(0);
            co_await yield_once;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) throw;
        interrupt = kit::exc_value(e);
    }
    hand_on(interrupt);
    co_return py::none();
}

constexpr kit::Signature kPipeLoop{"self"};
py::object pipe_loop(kit::Call& c) { return pipe_loop_body(kit::arg<kPipeLoop, "self">(c)).py(c); }

// ---------------------------------------------------------------------------------------------
// callJSFunction(key, funcName, args)
// ---------------------------------------------------------------------------------------------

// The send to every client of the key. The walk goes over a copy of the key's list (a copy that
// runs no Python code, so a consistent one): subscriptions made meanwhile on other threads
// cannot disturb it.
void push_to_clients(py::handle self, py::handle key, py::handle funcName, py::handle args) {
    py::object members = get(get_attr(self, "clients"), key, py::none());
    if (members.is_none() && !contains(get_attr(self, "clients"), key)) {
        debug("no clients registered for '%s'", {key});
        return;
    }
    py::object quiet = py::make_tuple(get_attr(sys_module("autobahn.exception"), "Disconnected"),
                                      py::handle(PyExc_OSError), py::handle(PyExc_AttributeError));
    py::object copy = steal(PySequence_List(members.ptr()));
    for (py::handle client : copy) {
        py::dict message;
        message["funcName"] = funcName;
        message["args"] = args;
        try {
            call_method(client, literal("sendSerializedMessage"), {message, Py_True});
        } catch (py::error_already_set& e) {
            if (!e.matches(quiet)) throw;
            root_debug(cat({literal("Attempt to send on a closed protocol: "), describe(kit::exc_value(e))}));
        }
    }
}

kit::Coro call_js_body(py::object self, py::object key, py::object funcName, py::object args) {
    push_to_clients(self, key, funcName, args);
    co_return py::none();
}

constexpr kit::Signature kCallJs{"self, key, funcName, args"};
py::object call_js(kit::Call& c) {
    auto [self, key, funcName, args] = kit::args<kCallJs, "self", "key", "funcName", "args">(c);
    return call_js_body(self, key, funcName, args).py(c);
}

constexpr kit::Member kPipeLoopMember{
    "pipe_loop", kPipeLoop, pipe_loop, kit::coroutine,
    "Coroutine: the relay loop on the server's event loop. Reads the frames the subscription\n"
    "threads forward and pushes each to its key's connections (callJSFunction). Started by\n"
    "the constructor."};
constexpr kit::Member kCallJsMember{
    "callJSFunction", kCallJs, call_js, kit::coroutine,
    "Coroutine: push {\"funcName\": funcName, \"args\": args} to every connection subscribed\n"
    "to a service key (nothing when the key has none).\n\n"
    ":param key: the service key, \"<service_address>_<topic>\"\n"
    ":param funcName: the client function to call\n"
    ":param args: its arguments, a map"};

}  // namespace

KIT_PIECE(members(), kPipeLoopMember.name, define<kPipeLoopMember>);
KIT_PIECE(members(), kCallJsMember.name, define<kCallJsMember>);

}  // namespace brenvik
