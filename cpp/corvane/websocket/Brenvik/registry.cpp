// The subscription registry: subscribe, kick_start_new_service_subscription, unsubscribe,
// unsubscribe_client.
//
// subscribe, unsubscribe and unsubscribe_client run whole under the factory's re-entrant
// `_registry_lock` (see brenvik.hpp): the new-key test, the kick-start, the creation of the
// client list and the membership test of one call cannot interleave with another call's, so one
// key gets one thread and one pair, a connection is added once, and a teardown never falls
// between a kick-start and the addition of that subscription's client.
//
// A connection that has closed is never subscribed. A subscription can arrive after its
// connection is gone: a follow queued on the worker pool, or one read just before a reset or a
// close frame. The application unsubscribes a connection when it closes (onClose), and a
// subscription that ran after that would hold its key for ever. autobahn's protocol marks itself
// closed (its `state` becomes its STATE_CLOSED) when the connection is dropped or lost, before
// it calls onClose; subscribe tests that mark under `_registry_lock`, before it makes anything
// and again just before it adds the client. A close after the second test is followed by
// onClose, whose unsubscription waits for the lock and then finds the client on the key. An
// object without that mark (a stand-in for a connection) counts as open.
//
// `subscriptions` holds its connections weakly (weakref.WeakKeyDictionary): a connection that
// has closed and is on no key is released, and its entry with it; a client that cannot be
// weakly referred to is refused by subscribe before anything is made.
#include "brenvik.hpp"

#include <cerrno>
#include <exception>
#include <string>

namespace brenvik {
namespace {
using namespace kit::pyops;

// mapping[key] += delta
void add_to(py::handle mapping, py::handle key, long delta) {
    py::object now = get_item(mapping, key);
    py::int_ d(delta);
    set_item(mapping, key, steal(PyNumber_Add(now.ptr(), d.ptr())));
}

void remove_key(py::handle mapping, py::handle key) {
    if (PyObject_DelItem(mapping.ptr(), key.ptr()) < 0) fail();
}

// mapping.pop(key, None)
void discard_key(py::handle mapping, py::handle key) {
    call_method(mapping, literal("pop"), {key, py::none()});
}

void close_quietly(py::handle sock) {
    PyObject* r = PyObject_CallMethod(sock.ptr(), "close", "i", 0);
    if (r) Py_DECREF(r); else PyErr_Clear();
}

// Has the connection closed? Told by autobahn's mark: `state` equal to the class's STATE_CLOSED.
bool has_closed(py::handle client) {
    py::object state = find_attr(client, "state");
    if (!state) return false;
    py::object closed = find_attr(client, "STATE_CLOSED");
    return closed && compare(state, closed, Py_EQ);
}

// A closed connection: OSError ENOTCONN naming the key and the connection.
[[noreturn]] void refuse_closed(py::handle key, py::handle client) {
    py::object text = cat({literal("cannot subscribe "), key, literal(": the connection "),
                           str_of(get_attr_or(client, "peer", py::none())), literal(" is closed")});
    kit::raise_obj(steal(PyObject_CallFunction(PyExc_OSError, "iO", ENOTCONN, text.ptr())));
}

// A client `subscriptions` cannot hold: TypeError, as weakref.ref(client) raises it.
void ensure_weakly_held(py::handle client) {
    if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(client.ptr())))
        kit::raise(PyExc_TypeError, std::string("cannot create weak reference to '") + Py_TYPE(client.ptr())->tp_name +
                                        "' object");
}

// ---------------------------------------------------------------------------------------------
// kick_start_new_service_subscription(service_address, topic)
// ---------------------------------------------------------------------------------------------

// What a kick-start has made so far, undone when a later step fails: the key's entries in the
// pipe maps (the context entry an earlier teardown left is put back), the poller registration,
// every socket of the new context and the context itself.
struct KickStart {
    py::object self, key, ctx, pipe, peer;
    py::object old_ctx;  // the key's previous context entry, or null
    py::object thread;   // once started
    std::shared_ptr<Subscriber> sub;
    bool stored = false, registered = false;

    void roll_back() {
        // Every step is tried whatever the others do; an interrupt that lands meanwhile is
        // raised once all is undone, never swallowed.
        std::exception_ptr interrupt;
        auto step = [&interrupt](auto&& undo) {
            try {
                undo();
            } catch (py::error_already_set& e) {
                if (!kit::is_exception(e) && !interrupt) interrupt = std::current_exception();
            }
        };
        // a thread still starting (past the wait's limit) finds itself torn down
        if (sub) wake_subscriber(peer);
        step([&] {
            // the thread reported its failure and is on its way out: no thread of the failed
            // subscription outlives the call
            if (thread) call_method(thread, literal("join"), {py::float_(5.0)});
        });
        step([&] {
            if (!registered) return;
            kit::Locked held(pipe_lock(self));
            call_method(get_attr(self, "poller"), literal("unregister"), {pipe});
        });
        step([&] {
            if (!stored) return;
            kit::Locked held(factory_lock(self));
            discard_key(get_attr(self, "subscription_pipes"), key);
            discard_key(get_attr(self, "subscription_peers"), key);
            py::object contexts = get_attr(self, "subscription_context");
            if (old_ctx)
                set_item(contexts, key, old_ctx);
            else
                discard_key(contexts, key);
        });
        step([&] {
            kit::Locked held(pipe_lock(self));
            if (pipe) close_quietly(pipe);
            if (peer) close_quietly(peer);
            // every other socket made on the context too (a zpipe that made more than two),
            // then the context itself
            if (ctx) call_method(ctx, literal("destroy"), {py::int_(0)});
        });
        if (interrupt) std::rethrow_exception(interrupt);
    }
};

constexpr kit::Signature kKickStart{"self, service_address, topic"};

py::object kick_start(kit::Call& c) {
    auto [self, service_address, topic] = kit::args<kKickStart, "self", "service_address", "topic">(c);
    this_module.log("info", "kick_start new service %s", {service_address});

    py::object zmq = this_module.global("zmq");
    KickStart made;
    made.self = self;
    try {
        // Nothing is made when the process cannot afford a new key: libzmq would abort it. The
        // key's threads are made (up to the wait for its subscription thread) while `making` lives.
        KeyThreads making = ensure_headroom(service_key(service_address, topic), kKeyDescriptors, kKeyThreads, kReserve);
        made.ctx = get_attr(zmq, "Context")();
        py::object pair = this_module.global("zpipe")(made.ctx);
        py::object both = steal(PySequence_Tuple(pair.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(both.ptr());
        if (n > 2) kit::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (n < 2) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        py::object pipe = borrow(PyTuple_GET_ITEM(both.ptr(), 0)), peer = borrow(PyTuple_GET_ITEM(both.ptr(), 1));
        made.pipe = pipe;
        made.peer = peer;

        py::object linger = get_attr(zmq, "LINGER");
        call_method(pipe, literal("setsockopt"), {linger, py::int_(0)});
        call_method(peer, literal("setsockopt"), {linger, py::int_(0)});

        py::object name = text({literal("SubscriptionThread-"), service_address, literal("-"), topic});
        py::dict kwargs;
        kwargs["target"] = get_attr(self, "process_subscription");
        kwargs["args"] = py::make_tuple(peer, service_address, topic, false);
        kwargs["name"] = name;
        kwargs["daemon"] = true;
        py::object thread = call_star(get_attr(this_module.global("threading"), "Thread"), py::tuple(), kwargs);

        made.key = service_key(service_address, topic);
        {
            kit::Locked held(factory_lock(self));
            py::object contexts = get_attr(self, "subscription_context");
            if (contains(contexts, made.key)) made.old_ctx = get_item(contexts, made.key);
            made.stored = true;
            set_item(get_attr(self, "subscription_pipes"), made.key, pipe);
            set_item(get_attr(self, "subscription_peers"), made.key, peer);
            set_item(contexts, made.key, made.ctx);
        }
        {
            kit::Locked held(pipe_lock(self));
            call_method(get_attr(self, "poller"), literal("register"), {pipe, get_attr(zmq, "POLLIN")});
            made.registered = true;
        }
        debug("kick_start pipe registered for %s", {made.key});
        made.sub = expect_subscriber(peer);
        try {
            call_method(thread, literal("start"));
        } catch (py::error_already_set& e) {
            // threading's "can't start new thread": the system refused one more thread after all
            if (!e.matches(PyExc_RuntimeError)) throw;
            refuse(EAGAIN, "cannot subscribe " + kit::exc_text(made.key) +
                               ": its subscription thread cannot be started (" + kit::exc_text(kit::exc_value(e)) + ")");
        }
        made.thread = thread;
        // the thread has its context and socket, or the subscription fails here
        await_subscriber(made.sub, made.key, 30.0);
    } catch (...) {
        made.roll_back();
        throw;
    }
    return py::none();
}

// The teardown of a live key, under `lock` (with unsubscribe, below).
void tear_down(py::handle self, py::handle key);

// ---------------------------------------------------------------------------------------------
// subscribe(service_address, topic, client, callback)
// ---------------------------------------------------------------------------------------------

constexpr kit::Signature kSubscribe{"self, service_address, topic, client, callback"};

py::object subscribe(kit::Call& c) {
    auto [self, service_address, topic, client, callback] =
        kit::args<kSubscribe, "self", "service_address", "topic", "client", "callback">(c);
    py::object key = service_key(service_address, topic);
    this_module.log("info", "subscribe: %s", {key});

    kit::Locked registry(registry_lock(self));
    ensure_weakly_held(client);
    if (has_closed(client)) refuse_closed(key, client);
    py::object counts = get_attr(self, "service_subscribers");
    bool made = false;
    if (!contains(counts, key)) {
        py::object callbacks = get_attr(self, "service_subscriber_callbacks");
        set_item(counts, key, py::int_(0));
        set_item(callbacks, key, callback);
        try {
            call_method(self, literal("kick_start_new_service_subscription"), {service_address, topic});
        } catch (...) {
            // A failed kick-start leaves no trace of the key: a later subscribe tries again.
            try {
                kit::Locked held(factory_lock(self));
                discard_key(counts, key);
                discard_key(callbacks, key);
            } catch (py::error_already_set& e) {
                if (!kit::is_exception(e)) throw;
            }
            throw;
        }
        made = true;
    }
    // Closed while the key was being made (the kick-start lets other threads run): the key made
    // for it goes again.
    if (has_closed(client)) {
        if (made) {
            kit::Locked held(factory_lock(self));
            tear_down(self, key);
        }
        refuse_closed(key, client);
    }

    py::object clients = get_attr(self, "clients");
    if (!contains(clients, key)) set_item(clients, key, py::list());
    py::object members = get_item(clients, key);
    if (!holds(members, client)) {
        this_module.log("info", "subscribing client %s", {get_attr(client, "peer")});
        {
            kit::Locked held(factory_lock(self));
            call_method(members, literal("append"), {client});
            add_to(counts, key, 1);
            py::object subs = get_attr(self, "subscriptions");
            py::object mine = call_method(subs, literal("setdefault"), {client, py::list()});
            call_method(mine, literal("append"), {key});
        }
        debug("subscribe: added client for %s", {key});
    }
    return py::int_(length(get_attr(self, "clients")));
}

// ---------------------------------------------------------------------------------------------
// unsubscribe(service_address, topic, client)
// ---------------------------------------------------------------------------------------------

// The teardown of a live key, under `lock`.
void tear_down(py::handle self, py::handle key) {
    remove_key(get_attr(self, "service_subscribers"), key);
    this_module.log("info", "unregistering from poller service-key:%s", {key});
    py::object pipes = get_attr(self, "subscription_pipes");
    py::object peers = get_attr(self, "subscription_peers");
    py::object pipe = get_item(pipes, key);
    {
        kit::Locked held(pipe_lock(self));
        call_method(get_attr(self, "poller"), literal("unregister"), {pipe});
        call_method(pipe, literal("close"));
    }
    remove_key(pipes, key);
    py::object peer = get_item(peers, key);
    {
        kit::Locked held(pipe_lock(self));
        call_method(peer, literal("close"));
    }
    // the thread's receive ends now, not at the key's next publication
    wake_subscriber(peer);
    // both sockets of the context are closed: terminating it does not wait
    call_method(get_item(get_attr(self, "subscription_context"), key), literal("term"));
    remove_key(peers, key);
    remove_key(get_attr(self, "service_subscriber_callbacks"), key);
}

constexpr kit::Signature kUnsubscribe{"self, service_address, topic, client"};

py::object unsubscribe(kit::Call& c) {
    auto [self, service_address, topic, client] =
        kit::args<kUnsubscribe, "self", "service_address", "topic", "client">(c);
    py::object key = service_key(service_address, topic);

    kit::Locked registry(registry_lock(self));
    py::object clients = get_attr(self, "clients");
    if (!contains(clients, key)) {
        debug("client not registered for '%s'", {key});
        return py::none();
    }

    kit::Locked held(factory_lock(self));
    py::object members = get_item(clients, key);
    py::object counts = get_attr(self, "service_subscribers");
    Py_ssize_t at = index_of(members, client);
    if (at >= 0) {
        this_module.log("info", "unregistered client %s", {get_attr(client, "peer")});
        if (PySequence_DelItem(members.ptr(), at) < 0) fail();
        add_to(counts, key, -1);
        py::object mine = get(get_attr(self, "subscriptions"), client, py::none());
        if (!mine.is_none() && contains(mine, key)) call_method(mine, literal("remove"), {key});
    }
    if (contains(counts, key) && compare(get_item(counts, key), py::int_(0), Py_LE) &&
        contains(get_attr(self, "subscription_pipes"), key))
        tear_down(self, key);
    return py::none();
}

// ---------------------------------------------------------------------------------------------
// unsubscribe_client(client)
// ---------------------------------------------------------------------------------------------

constexpr kit::Signature kUnsubscribeClient{"self, client"};

py::object unsubscribe_client(kit::Call& c) {
    auto [self, client] = kit::args<kUnsubscribeClient, "self", "client">(c);

    kit::Locked registry(registry_lock(self));
    py::object keys = steal(PySequence_List(get_attr(self, "clients").ptr()));
    for (py::handle key : keys) {
        py::object peer = get_attr(client, "peer");
        debug("unsubscribe requested client %s", {peer});
        if (!holds(get_item(get_attr(self, "clients"), key), client)) continue;
        py::object parts = call_method(key, literal("rsplit"), {literal("_"), py::int_(1)});
        if (length(parts) != 2) kit::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got 1)");
        py::object address = get_item(parts, py::int_(0)), topic = get_item(parts, py::int_(1));
        call_method(self, literal("unsubscribe"), {address, topic, client});
    }
    return py::none();
}

constexpr kit::Member kKickStartMember{
    "kick_start_new_service_subscription", kKickStart, kick_start, kit::plain,
    "Start relaying a new service key: an in-process pipe, and a thread that subscribes to\n"
    "the publisher and forwards what it publishes. Called by subscribe for a new key.\n\n"
    ":param service_address: the publisher's ZeroMQ endpoint, e.g. \"tcp://127.0.0.1:5556\"\n"
    ":param topic: the subscription topic"};
constexpr kit::Member kSubscribeMember{
    "subscribe", kSubscribe, subscribe, kit::plain,
    "Subscribe a connection to what a ZeroMQ publisher publishes on a topic.\n\n"
    "Each frame published then reaches the connection as the push message\n"
    "{\"funcName\": callback, \"args\": {\"data\", \"topic\", \"tick\"}}. The first subscription of\n"
    "a key (\"<service_address>_<topic>\") starts its relay and fixes its callback.\n\n"
    ":param service_address: the publisher's ZeroMQ endpoint\n"
    ":param topic: the subscription topic\n"
    ":param client: the connection object\n"
    ":param callback: the name of the client function the pushes call\n"
    ":return: the number of service keys the factory holds\n"
    ":raises OSError: ENOTCONN for a connection that has closed (nothing is subscribed);\n"
    "    EMFILE or EAGAIN when the process cannot afford a new key"};
constexpr kit::Member kUnsubscribeMember{
    "unsubscribe", kUnsubscribe, unsubscribe, kit::plain,
    "Remove a connection from a key's subscribers; the key's last subscriber leaving tears\n"
    "its relay down.\n\n"
    ":param service_address: the publisher's ZeroMQ endpoint\n"
    ":param topic: the subscription topic\n"
    ":param client: the connection object"};
constexpr kit::Member kUnsubscribeClientMember{
    "unsubscribe_client", kUnsubscribeClient, unsubscribe_client, kit::plain,
    "Unsubscribe a connection from every key it is subscribed to (call it from the\n"
    "connection's onClose: the factory keeps closed connections subscribed).\n\n"
    ":param client: the connection object"};

}  // namespace

KIT_PIECE(members(), kKickStartMember.name, define<kKickStartMember>);
KIT_PIECE(members(), kSubscribeMember.name, define<kSubscribeMember>);
KIT_PIECE(members(), kUnsubscribeMember.name, define<kUnsubscribeMember>);
KIT_PIECE(members(), kUnsubscribeClientMember.name, define<kUnsubscribeClientMember>);

}  // namespace brenvik
