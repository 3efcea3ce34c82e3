// corvane.websocket.Brenvik: the broadcast factory. Shared helpers of the module's sources.
//
// Locks. Three locks, all Python `threading` locks, so a thread that waits for one never holds
// the GIL while it waits:
//  * `lock` (the factory's public mutex, not re-entrant): guards the changes of the client
//    lists, counts, `subscriptions` and the pipe maps; the subscription threads take it for
//    their presence test, the relay loop for its copy of the keys.
//  * `_registry_lock` (re-entrant): held by subscribe, unsubscribe and unsubscribe_client for
//    their whole run, so that concurrent subscriptions of one key start one thread and one pair
//    and add a connection once, and no teardown slips in between a kick-start and the addition
//    of its first client.
//  * `_pipe_lock`: every operation on an in-process pair socket (send, receive, close) and on
//    the poller (poll, register, unregister) runs under it, so no socket is used by one thread
//    while another closes it; a closed socket then fails with ENOTSOCK. Nothing that can block
//    runs under it: the subscription thread sends without waiting and retries outside it.
// Order of taking: _registry_lock, then lock, then _pipe_lock.
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <initializer_list>
#include <memory>
#include <span>
#include <string>

namespace brenvik {
namespace py = pybind11;

inline constinit kit::ModuleState this_module{"corvane.websocket.Brenvik"};

// The class's members, one piece each, added by the source that implements it; module.cpp holds
// their order.
using Definer = void (*)(kit::ClassBuilder&);
kit::Assembly<Definer>& members();
// The definer of one member: KIT_PIECE(members(), kFoo.name, define<kFoo>).
template <const kit::Member& M>
void define(kit::ClassBuilder& cls) {
    kit::define_members(cls, std::span<const kit::Member>(&M, 1), this_module);
}

// logger.debug(fmt, *args), only when debug is enabled
void debug(const char* fmt, std::initializer_list<py::handle> args = {});
// logging.debug(text): the root logger
void root_debug(py::handle text);
// "<type name>: <text>" of an exception
py::object describe(py::handle exc);

// service_address + "_" + topic
py::object service_key(py::handle service_address, py::handle topic);

// The index of `client` (by identity) in the sequence `clients`, or -1.
Py_ssize_t index_of(py::handle clients, py::handle client);
// True when `client` is (by identity) an element of the sequence `clients`.
inline bool holds(py::handle clients, py::handle client) { return index_of(clients, client) >= 0; }

// True when the caught error is a zmq.ZMQError
bool is_zmq_error(const py::error_already_set& e);

py::object factory_lock(py::handle self);    // self.lock
py::object pipe_lock(py::handle self);       // self._pipe_lock
py::object registry_lock(py::handle self);   // self._registry_lock

// Resources of a subscription, the wake-up of its thread and the end of the threads at
// interpreter exit (resources.cpp).
//
// A new key costs about this much: two contexts with their reaper and I/O threads, the pair,
// the SUB socket and its connection, and the subscription thread itself.
constexpr long kKeyDescriptors = 14, kKeyThreads = 5;
// The thread's own share of the descriptors: its context and SUB socket and its connection. (Its
// threads are among those the kick-start proves before anything of the key is made.)
constexpr long kThreadDescriptors = 7;
// Descriptors left free for the server's own connections and files.
constexpr long kReserve = 64;
// Threads started beyond those needed when the threads are proved: room for threads that other
// parts of the process, or other processes under the same limits, start meanwhile.
constexpr long kSpareThreads = 8;

// While an object of this class lives, its thread makes the threads of one new key: no other
// key's threads are proved or made meanwhile, in this process or in another corvane process on
// the machine (which may share a limit with it: one user's, one cgroup's), so what one proof
// found free is not taken by another key's threads or proof. It lives from the proof until the
// key's last thread has started (the kick-start's wait for its subscription thread).
class KeyThreads {
public:
    KeyThreads();  // waits (without the GIL) for its turn
    ~KeyThreads();
    KeyThreads(KeyThreads&& other) noexcept : held_(other.held_) { other.held_ = false; }
    KeyThreads(const KeyThreads&) = delete;
    KeyThreads& operator=(const KeyThreads&) = delete;
    KeyThreads& operator=(KeyThreads&&) = delete;

private:
    bool held_;
};

// Refuses (OSError EMFILE, naming the key) unless `descriptors` plus `reserve` file descriptors
// can still be opened.
// Raises OSError(err, text): how a subscription the process cannot afford is refused.
[[noreturn]] void refuse(int err, const std::string& text);
void ensure_descriptors(py::handle key, long descriptors, long reserve);
// ensure_descriptors, then proves that `threads` plus kSpareThreads threads can be started
// (refused with the errno of the thread that could not, naming the key). The key's threads are
// then to be made while the result lives.
[[nodiscard]] KeyThreads ensure_headroom(py::handle key, long descriptors, long threads, long reserve);

// zmq_ctx_shutdown of the loaded libzmq, or null.
using CtxShutdown = int (*)(void*);
CtxShutdown ctx_shutdown();

// One subscription thread as its kick-start and its key's teardown see it, known by its thread
// end.
struct Subscriber;
// The kick-start, before it starts the thread: a record for the thread end.
std::shared_ptr<Subscriber> expect_subscriber(py::handle pipe);
// The thread, as it starts: the record the kick-start made, or a new one.
std::shared_ptr<Subscriber> attach_subscriber(py::handle pipe);
// The thread's context exists: from now on a teardown shuts it down (at once if it came first).
void publish_context(const std::shared_ptr<Subscriber>& sub, py::handle ctx);
// Before the thread terminates its context, and in a kick-start's roll-back: no more wake-ups.
void forget_subscriber(py::handle pipe, const std::shared_ptr<Subscriber>& sub);
// Has the teardown of the thread's key shut its context down?
bool was_woken(const std::shared_ptr<Subscriber>& sub);
// The thread has its context and socket (`failure` empty), or could not get them. True when a
// kick-start waits for this report.
bool report_start(const std::shared_ptr<Subscriber>& sub, int error, const std::string& failure);
// The kick-start waits (without the GIL) for that report; a failure is raised as OSError (with
// the thread's errno) or RuntimeError, naming the key.
void await_subscriber(const std::shared_ptr<Subscriber>& sub, py::handle key, double limit);
// The teardown: shut down the context of the thread whose thread end this is.
void wake_subscriber(py::handle pipe);

// A subscription thread enters its body: false once interpreter exit has begun (the thread
// then does nothing). Every true is matched by one leave_body, the thread's very last step.
bool enter_body();
void leave_body();
// Has interpreter exit begun? A thread then makes no call that can block or log.
bool exit_begun();
// The exit hook: shut down every published context, then wait (without the GIL) until every
// thread has left its body and no kick-start is under way.
void end_subscriptions();
// A forked child starts with no subscription threads on record.
void watch_forks();

// The interpreter-exit hook that ends the subscription threads (thread.cpp).
void define_exit_hook(py::module_& m);

}  // namespace brenvik
