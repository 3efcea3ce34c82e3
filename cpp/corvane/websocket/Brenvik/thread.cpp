// The subscription thread: process_subscription(pipe, service_address, topic, verbose).
//
// One thread per service key: its own context and SUB socket, a blocking receive of each
// publication (pyzmq waits without the GIL), and a forward of the whole message, unchanged, on
// the thread end of the key's pair. The teardown of the key ends the receive at once by shutting
// the thread's context down (resources.cpp), so a key torn down while its publisher is silent
// does not keep its thread, context and descriptors until a publication arrives. The presence
// test of the key is made under the factory's `lock`; the send on the thread end under
// `_pipe_lock`, without waiting (a full pipe is retried after a short pause outside the lock),
// so the teardown can always close the thread end and a later send fails with ENOTSOCK instead
// of reaching a released socket.
//
// Interpreter exit. The module's exit hook shuts every thread's context down and waits until
// each thread has left its body, so no thread is inside these frames when the interpreter
// finalises (a thread that wants the GIL back then is ended by unwinding its stack, which frames
// holding Python objects cannot survive). Once exit has begun a thread only releases what it
// holds: it logs nothing and forwards nothing, so no slow log handler or full pipe holds up the
// exit. Should a forced unwinding reach these frames all the same, it is never caught and kept.
#include "brenvik.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace brenvik {
namespace {
using namespace kit::pyops;

// The exit hook: wake every subscription thread, then wait until all have left their body.
constexpr kit::Signature kEndSubscriptionThreads{""};
py::object end_subscription_threads(kit::Call&) {
    end_subscriptions();
    return py::none();
}

// Is the key still subscribed? Only its presence in `service_subscribers` counts.
bool present(py::handle self, py::handle key) {
    kit::Locked held(factory_lock(self));
    return contains(get_attr(self, "service_subscribers"), key);
}

bool is_again(const py::error_already_set& e, py::handle zmq) {
    if (!is_zmq_error(e)) return false;
    py::object err = get_attr_or(e.value(), "errno", py::none());
    return compare(err, get_attr(zmq, "EAGAIN"), Py_EQ);
}

// Send `message` (a list of frames) as one multipart message on the thread end. A blocking send
// in effect: while the pipe is full the send is retried, with the pipe lock released between
// the attempts.
void forward(py::handle self, py::handle pipe, py::handle message, py::handle zmq) {
    py::object noblock = get_attr(zmq, "NOBLOCK");
    auto pause = std::chrono::microseconds(200);
    for (;;) {
        // at interpreter exit nothing reads the pipe any more: the message is dropped
        if (exit_begun()) return;
        {
            kit::Locked held(pipe_lock(self));
            try {
                call_method(pipe, literal("send_multipart"), {message, noblock});
                return;
            } catch (py::error_already_set& e) {
                if (!is_again(e, zmq)) throw;
            }
        }
        {
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(pause);
        }
        pause = std::min(pause * 2, std::chrono::microseconds(10000));
    }
}

bool errno_in(py::handle err, py::handle zmq, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (compare(err, get_attr(zmq, name), Py_EQ)) return true;
    return false;
}

// The log line of a ZeroMQ error that ended the forwarding, chosen by its error number.
void triage(py::handle exc, py::handle zmq) {
    py::object err = get_attr_or(exc, "errno", py::none());
    if (errno_in(err, zmq, {"EINVAL", "EPROTONOSUPPORT", "ENOCOMPATPROTO", "EADDRINUSE", "EADDRNOTAVAIL"}))
        this_module.log("warning", "ZeroMQ TransportClass / Endpoint cannot be setup for [pipe].");
    else if (compare(err, py::int_(19), Py_EQ) || errno_in(err, zmq, {"ENOTSOCK"}))
        this_module.log("warning", "ZeroMQ request was made against a non-existent device or not using a valid socket [pipe].");
    else if (errno_in(err, zmq, {"ETERM", "EMTHREAD"}))
        this_module.log("info", "ZeroMQ Context is not in a state to handle this request for [pipe].");
}

void close_quietly(py::handle obj, const char* method) {
    if (!obj || obj.is_none()) return;
    PyObject* r = PyObject_CallMethodNoArgs(obj.ptr(), literal(method));
    if (r) Py_DECREF(r); else PyErr_Clear();
}

int errno_of(py::handle exc) {
    py::object err = get_attr_or(exc, "errno", py::none());
    if (!PyLong_Check(err.ptr())) return 0;
    return static_cast<int>(PyLong_AsLong(err.ptr()));
}

bool is_term(const py::error_already_set& e, py::handle zmq) {
    return compare(get_attr_or(e.value(), "errno", py::none()), get_attr(zmq, "ETERM"), Py_EQ);
}

// Logging of the thread, none once interpreter exit has begun.
void note(const char* level, const char* fmt, std::initializer_list<py::handle> args = {}) {
    if (!exit_begun()) this_module.log(level, fmt, args);
}
void note_debug(const char* fmt, std::initializer_list<py::handle> args = {}) {
    if (!exit_begun()) debug(fmt, args);
}
void note_root_debug(py::handle text) {
    if (!exit_begun()) root_debug(text);
}

// The thread's work, from set-up to the final clean-up. Every Python object it holds is released
// before it returns.
py::object subscription_body(py::handle self, py::handle pipe, py::handle service_address, py::handle topic) {
    py::object zmq = this_module.global("zmq");
    std::shared_ptr<Subscriber> sub = attach_subscriber(pipe);

    // ctx.term(), once the context can no longer be shut down by a teardown or the exit hook
    auto terminate = [&](py::handle ctx) {
        forget_subscriber(pipe, sub);
        call_method(ctx, literal("term"));
    };

    // Set-up. The context and the socket are the resources the kick-start waits for: a failure
    // to get them is reported to it (the subscription fails). A later failure (connecting, for
    // example to a malformed endpoint) ends this thread only, after one error record naming the
    // key. Either way what was made so far is released.
    py::object ctx, sock, key;
    bool started = false;
    try {
        py::object named = text({service_address, literal("_"), topic});
        ensure_descriptors(named, kThreadDescriptors, kReserve / 2);
        ctx = get_attr(zmq, "Context")();
        publish_context(sub, ctx);
        sock = call_method(ctx, literal("socket"), {get_attr(zmq, "SUB")});
        started = true;
        report_start(sub, 0, "");
        call_method(sock, literal("connect"), {service_address});
        call_method(sock, literal("setsockopt"), {get_attr(zmq, "LINGER"), py::int_(0)});
        call_method(sock, literal("setsockopt_string"), {get_attr(zmq, "SUBSCRIBE"), topic});
        key = service_key(service_address, topic);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::object failure = kit::caught_exception();
        py::object named = text({service_address, literal("_"), topic});
        bool awaited = !started && report_start(sub, errno_of(failure), kit::exc_text(describe(failure)));
        bool torn_down = started && was_woken(sub);
        if (!awaited && !torn_down && !exit_begun()) {
            kit::Handling h(failure);
            py::dict kw;
            kw["exc_info"] = true;
            call_star(get_attr(this_module.logger(), "error"),
                      py::make_tuple("process_subscription could not subscribe %s: %s", named, describe(failure)), kw);
        }
        close_quietly(sock, "close");
        forget_subscriber(pipe, sub);
        close_quietly(ctx, "term");
        if (torn_down) {
            // unsubscribed while it started: the exit of an unsubscribed key
            note_debug("Cleaning up subscription resources");
            note("info", "process_subscription thread exiting for %s", {named});
        }
        return py::none();
    }
    note("info", "process_subscription forwarder: %s", {service_address});

    std::exception_ptr other;
    try {
        for (;;) {
            try {
                py::object message = py::none();
                if (present(self, key)) message = call_method(sock, literal("recv_multipart"));
                if (present(self, key)) {
                    if (!message.is_none()) forward(self, pipe, message, zmq);
                } else {
                    call_method(sock, literal("close"));
                    terminate(ctx);
                    break;
                }
            } catch (py::error_already_set& e) {
                if (!is_zmq_error(e)) throw;
                if (is_term(e, zmq) && (was_woken(sub) || exit_begun())) {
                    // The teardown of the key (or the exit hook) shut the context down to end the
                    // receive: the exit of an unsubscribed key, whether or not a publication came.
                    call_method(sock, literal("close"));
                    terminate(ctx);
                    break;
                }
                if (!exit_begun()) {
                    triage(e.value(), zmq);
                    debug("Closing subscriber socket");
                }
                call_method(sock, literal("close"));
                terminate(ctx);
                sock = py::object();
                ctx = py::object();
                break;
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        other = std::current_exception();
    }

    // Final clean-up, whichever way the loop was left.
    note_debug("Cleaning up subscription resources");
    if (sock) {
        try {
            call_method(sock, literal("close"));
        } catch (py::error_already_set& e) {
            if (!is_zmq_error(e)) throw;
            note_root_debug(cat({literal("Error closing subscriber during cleanup: "), describe(kit::exc_value(e))}));
        }
    }
    if (ctx) {
        try {
            terminate(ctx);
        } catch (py::error_already_set& e) {
            if (!is_zmq_error(e)) throw;
            note_root_debug(cat({literal("Error terminating context during cleanup: "), describe(kit::exc_value(e))}));
        }
    }
    forget_subscriber(pipe, sub);
    note("info", "process_subscription thread exiting for %s", {key});
    if (other) std::rethrow_exception(other);
    return py::none();
}

// Counts the thread as inside its body until its last step (after every Python object of the
// body is released), so the exit hook knows when the interpreter may finalise.
class InBody {
public:
    InBody() : inside_(enter_body()) {}
    ~InBody() {
        if (inside_) leave_body();
    }
    InBody(const InBody&) = delete;
    InBody& operator=(const InBody&) = delete;
    explicit operator bool() const { return inside_; }

private:
    bool inside_;
};

constexpr kit::Signature kProcessSubscription{"self, pipe, service_address, topic, verbose"};

py::object process_subscription(kit::Call& c) {
    auto [self, pipe, service_address, topic] =
        kit::args<kProcessSubscription, "self", "pipe", "service_address", "topic">(c);
    InBody inside;
    if (!inside) {
        // Interpreter exit has begun: the thread starts nothing, and a kick-start that waits
        // for it is told so.
        std::shared_ptr<Subscriber> sub = attach_subscriber(pipe);
        report_start(sub, 0, "the interpreter is exiting");
        forget_subscriber(pipe, sub);
        return py::none();
    }
    return subscription_body(self, pipe, service_address, topic);
}

constexpr kit::Member kProcessSubscriptionMember{
    "process_subscription", kProcessSubscription, process_subscription, kit::plain,
    "Body of a key's subscription thread: subscribes to the publisher's topic and forwards\n"
    "each publication through `pipe` to the relay loop while the key has subscribers.\n\n"
    ":param pipe: the thread's end of the key's in-process pipe\n"
    ":param service_address: the publisher's ZeroMQ endpoint\n"
    ":param topic: the subscription topic\n"
    ":param verbose: accepted, without effect"};

const kit::Member kFunctions[] = {
    {"_end_subscription_threads", kEndSubscriptionThreads, end_subscription_threads, kit::plain,
     "Wake and wait for the subscription threads at interpreter exit."},
};

}  // namespace

KIT_PIECE(members(), kProcessSubscriptionMember.name, define<kProcessSubscriptionMember>);

void define_exit_hook(py::module_& m) {
    watch_forks();
    kit::define_functions(m, kFunctions, this_module);
    kit::import("atexit").attr("register")(m.attr("_end_subscription_threads"));
}

}  // namespace brenvik
