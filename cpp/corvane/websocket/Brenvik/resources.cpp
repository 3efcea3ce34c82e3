// What a subscription costs the process, proved before it is paid; the link between a key's
// teardown and its subscription thread; and the end of the subscription threads at interpreter
// exit.
//
// Headroom. A live key holds two ZeroMQ contexts (the pair's and the thread's), each with its
// reaper and I/O thread, their mailboxes and pollers, plus the sockets and the TCP connection to
// the publisher: about 14 descriptors and 5 threads. libzmq does not survive running out of
// either while it starts a context: a failed epoll_create or pthread_create asserts and aborts
// the process. So nothing of a new key is made unless the process can afford it:
//  * descriptors are counted against the soft RLIMIT_NOFILE. The kernel gives their number as
//    the size of /proc/self/fd, from the descriptor table's bitmap (no listing, so the check
//    costs the same however many are open); where it does not (before Linux 6.2) the needed
//    descriptors are proved by opening them and closing them again;
//  * threads are not predicted but proved: as many threads as the key needs, and a few spare,
//    are started at once, exactly as libzmq starts its own (default attributes, so the same
//    stack size), then joined. Whatever limit would stop libzmq's threads (RLIMIT_NPROC, a pids
//    cgroup anywhere up the hierarchy, threads-max, the address space for the stacks) stops
//    these first, and the subscription is refused with an OSError instead. The check waits
//    until the kernel has released the joined threads (their /proc entries are gone), since a
//    joined thread still counts against those limits for a moment. One key's threads are proved
//    and made at a time, in this process and among the corvane processes of the machine, which
//    may share the limit (KeyThreads): a proof's threads, or another key's, would otherwise take
//    what the proof found free just before libzmq starts its own.
//
// Wake-up. Each subscription thread is known here by its thread end (the socket the teardown
// closes). The thread publishes its context's handle once the context exists and withdraws it
// before it terminates the context; the teardown shuts the context down (zmq_ctx_shutdown: the
// thread's blocking receive ends at once with ETERM) only while the handle is published, both
// under one mutex, so a terminated context is never touched. The same record carries the
// thread's start-up report to the kick-start, which waits for it: a thread that cannot get its
// context or its socket fails the subscription instead of leaving a dead key behind.
//
// Interpreter exit. Once the interpreter finalises, a thread that asks for the GIL is ended by
// unwinding its stack, and C++ frames that hold Python objects cannot be unwound without the
// GIL. So the exit hook, run while threads still run normally, shuts down every published
// context and waits until every subscription thread has left its body; from then on a thread
// that starts does nothing, and a context published later starts shut down. No wait is bounded
// by a time: once exit has begun a thread makes no call that can block (no logging, no
// forwarding), so the wait ends as soon as the calls under way return.
#include "brenvik.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brenvik {

struct Subscriber {
    void* ctx = nullptr;  // the thread's context while it may be shut down
    bool woken = false;   // the key was torn down: the context is (or is to be) shut down
    bool awaited = false; // a kick-start waits for the start-up report
    enum { starting, ready, failed } state = starting;
    int error = 0;        // errno of a failed start, 0 if it had none
    std::string failure;  // what failed
};

namespace {
using namespace kit::pyops;

std::mutex g_mutex;
std::condition_variable g_started;  // a start-up report
std::condition_variable g_left;     // a thread left its body
std::unordered_map<PyObject*, std::shared_ptr<Subscriber>> g_subscribers;  // thread end -> thread
long g_in_body = 0;                 // subscription threads inside their body
std::atomic<bool> g_exiting{false};  // the exit hook has run
std::recursive_mutex g_making;      // held while one key's threads are proved and made
int g_making_depth = 0;             // nested turns of the thread that holds g_making
int g_machine_turn = -1;            // the abstract socket that holds the machine-wide turn

// A forked child has none of the threads: it starts with an empty record, usable locks and no
// turn at making a key's threads. (g_making is not taken around the fork: its holder may be
// waiting for the GIL, which the forking thread holds.)
void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
void after_fork_in_child() {
    new (&g_mutex) std::mutex;
    new (&g_started) std::condition_variable;
    new (&g_left) std::condition_variable;
    g_subscribers.clear();
    g_in_body = 0;
    new (&g_making) std::recursive_mutex;
    g_making_depth = 0;
    if (g_machine_turn >= 0) close(g_machine_turn);
    g_machine_turn = -1;
}

// ---- descriptors ----

// Descriptors open in this process, or -1 when the kernel does not say.
long open_descriptors() {
    struct stat st{};
    if (stat("/proc/self/fd", &st) != 0 || st.st_size <= 0) return -1;
    return static_cast<long>(st.st_size);
}

// Can `n` more descriptors be opened? Proved by opening them and closing them again.
bool can_open(long n) {
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(n));
    int first = eventfd(0, EFD_CLOEXEC);
    if (first >= 0) fds.push_back(first);
    while (first >= 0 && static_cast<long>(fds.size()) < n) {
        int fd = fcntl(first, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    bool enough = static_cast<long>(fds.size()) >= n;
    for (int fd : fds) close(fd);
    return enough;
}

// ---- threads ----

// Threads that wait at a gate until all of them exist.
struct Proof {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::vector<pid_t> tids;
};

struct ProofSlot {
    Proof* proof;
    std::size_t index;
};

void* proof_thread(void* arg) {
    auto* slot = static_cast<ProofSlot*>(arg);
    Proof& p = *slot->proof;
    std::unique_lock<std::mutex> held(p.m);
    p.tids[slot->index] = static_cast<pid_t>(syscall(SYS_gettid));
    p.cv.wait(held, [&] { return p.open; });
    return nullptr;
}

// Is the kernel done with thread `tid` of this process (no longer counted anywhere)?
bool released(pid_t tid) {
    if (tid <= 0) return true;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
    struct stat st{};
    return stat(path, &st) != 0;
}

struct ThreadProof {
    long started = 0;
    int error = 0;  // of the first thread that could not be started
};

// Start `n` threads at once (default attributes, all signals blocked, as libzmq's), then join
// them and wait (bounded) until the kernel has released them. Runs without the GIL.
ThreadProof prove_threads(long n) {
    Proof proof;
    proof.tids.assign(static_cast<std::size_t>(n), 0);
    std::vector<ProofSlot> slots;
    for (long i = 0; i < n; ++i) slots.push_back({&proof, static_cast<std::size_t>(i)});
    std::vector<pthread_t> threads;
    threads.reserve(static_cast<std::size_t>(n));

    ThreadProof result;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    for (long i = 0; i < n; ++i) {
        pthread_t t;
        int rc = pthread_create(&t, nullptr, proof_thread, &slots[static_cast<std::size_t>(i)]);
        if (rc != 0) {
            result.error = rc;
            break;
        }
        threads.push_back(t);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    result.started = static_cast<long>(threads.size());

    {
        std::lock_guard<std::mutex> held(proof.m);
        proof.open = true;
    }
    proof.cv.notify_all();
    for (pthread_t t : threads) pthread_join(t, nullptr);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (std::size_t i = 0; i < threads.size(); ++i)
        while (!released(proof.tids[i]) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    return result;
}

}  // namespace

void refuse(int err, const std::string& text) {
    py::object exc = steal(PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str()));
    kit::raise_obj(exc);
}

CtxShutdown ctx_shutdown() {
    static CtxShutdown fn = [] {
        void* lib = dlopen("libzmq.so.5", RTLD_LAZY | RTLD_NOLOAD);
        void* sym = lib ? dlsym(lib, "zmq_ctx_shutdown") : dlsym(RTLD_DEFAULT, "zmq_ctx_shutdown");
        return reinterpret_cast<CtxShutdown>(sym);
    }();
    return fn;
}

void ensure_descriptors(py::handle key, long descriptors, long reserve) {
    rlimit rl{};
    long open = -1;
    bool enough = true;
    {
        py::gil_scoped_release nogil;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
            open = open_descriptors();
            enough = open >= 0 ? static_cast<long>(rl.rlim_cur) - open >= descriptors + reserve
                               : can_open(descriptors + reserve);
        }
    }
    if (enough) return;
    std::string free = open >= 0 ? std::to_string(static_cast<long>(rl.rlim_cur) - open) + " free"
                                 : "fewer than " + std::to_string(descriptors + reserve) + " free";
    refuse(EMFILE, "cannot subscribe " + kit::exc_text(key) + ": too few free file descriptors (" + free + ", " +
                       std::to_string(descriptors) + " needed and " + std::to_string(reserve) + " kept in reserve)");
}

KeyThreads ensure_headroom(py::handle key, long descriptors, long threads, long reserve) {
    ensure_descriptors(key, descriptors, reserve);
    std::optional<KeyThreads> turn;
    ThreadProof proof;
    {
        py::gil_scoped_release nogil;
        turn.emplace();
        proof = prove_threads(threads + kSpareThreads);
    }
    if (proof.error)
        refuse(proof.error, "cannot subscribe " + kit::exc_text(key) + ": too few threads can be started (" +
                                std::to_string(proof.started) + " of " + std::to_string(threads + kSpareThreads) +
                                " tried: " + std::to_string(threads) + " needed and " +
                                std::to_string(kSpareThreads) + " spare; " + std::strerror(proof.error) + ")");
    return std::move(*turn);
}

// The turn across processes is the name of an abstract unix socket, listening while held (the
// kernel lets go of it when the process ends, however it ends). Any local user can bind any
// abstract name, so a name found taken is only waited for when its holder runs as this process's
// user (the holder's credentials, from a connection to it): the limits worth sharing a turn for
// (RLIMIT_NPROC above all) are per user, and another user's process holding the name (a squatter,
// say) must not stall our subscriptions. A holder of our own that keeps it longer than a key takes
// to make is waited for a few seconds at most; the turn is then taken without it.
namespace {

enum class Holder { ours, foreign };

Holder holder_of(const sockaddr_un& addr, socklen_t len) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Holder::foreign;
    Holder who = Holder::foreign;  // bound but not listening: not a turn of ours
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == geteuid())
            who = Holder::ours;
    }
    close(fd);
    return who;
}

}  // namespace

KeyThreads::KeyThreads() : held_(true) {
    g_making.lock();
    if (g_making_depth++ > 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static const char kName[] = "corvane.websocket.Brenvik key threads";
    std::memcpy(addr.sun_path + 1, kName, sizeof kName - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + sizeof kName - 1);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
            if (listen(fd, 64) == 0) g_machine_turn = fd;
            else close(fd);
            break;
        }
        int err = errno;
        close(fd);
        if (err != EADDRINUSE || std::chrono::steady_clock::now() > end) break;
        if (holder_of(addr, len) == Holder::foreign) break;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

KeyThreads::~KeyThreads() {
    if (!held_) return;
    if (--g_making_depth == 0 && g_machine_turn >= 0) {
        close(g_machine_turn);
        g_machine_turn = -1;
    }
    g_making.unlock();
}

std::shared_ptr<Subscriber> expect_subscriber(py::handle pipe) {
    auto sub = std::make_shared<Subscriber>();
    sub->awaited = true;
    std::lock_guard<std::mutex> held(g_mutex);
    g_subscribers[pipe.ptr()] = sub;
    return sub;
}

std::shared_ptr<Subscriber> attach_subscriber(py::handle pipe) {
    std::lock_guard<std::mutex> held(g_mutex);
    auto& slot = g_subscribers[pipe.ptr()];
    if (!slot) slot = std::make_shared<Subscriber>();  // started by hand, not by a kick-start
    return slot;
}

void forget_subscriber(py::handle pipe, const std::shared_ptr<Subscriber>& sub) {
    std::lock_guard<std::mutex> held(g_mutex);
    sub->ctx = nullptr;
    auto at = g_subscribers.find(pipe.ptr());
    if (at != g_subscribers.end() && at->second == sub) g_subscribers.erase(at);
}

void publish_context(const std::shared_ptr<Subscriber>& sub, py::handle ctx) {
    void* handle = PyLong_AsVoidPtr(get_attr(ctx, "underlying").ptr());
    if (!handle && PyErr_Occurred()) fail();
    std::lock_guard<std::mutex> held(g_mutex);
    sub->ctx = handle;
    // torn down before the context existed, or the interpreter is exiting: it starts shut down
    if ((sub->woken || g_exiting) && handle && ctx_shutdown()) ctx_shutdown()(handle);
}

bool was_woken(const std::shared_ptr<Subscriber>& sub) {
    std::lock_guard<std::mutex> held(g_mutex);
    return sub->woken;
}

bool report_start(const std::shared_ptr<Subscriber>& sub, int error, const std::string& failure) {
    bool awaited;
    {
        std::lock_guard<std::mutex> held(g_mutex);
        awaited = sub->awaited;
        if (sub->state != Subscriber::starting) return awaited;
        sub->state = failure.empty() ? Subscriber::ready : Subscriber::failed;
        sub->error = error;
        sub->failure = failure;
    }
    g_started.notify_all();
    return awaited;
}

void await_subscriber(const std::shared_ptr<Subscriber>& sub, py::handle key, double limit) {
    int error = 0;
    std::string failure;
    bool started;
    {
        py::gil_scoped_release nogil;
        std::unique_lock<std::mutex> held(g_mutex);
        started = g_started.wait_for(held, std::chrono::duration<double>(limit),
                                     [&] { return sub->state != Subscriber::starting; });
        if (started && sub->state == Subscriber::failed) {
            error = sub->error;
            failure = sub->failure;
        }
    }
    if (!started) kit::raise(PyExc_RuntimeError, "cannot subscribe " + kit::exc_text(key) + ": its subscription thread did not start");
    if (failure.empty()) return;
    std::string text = "cannot subscribe " + kit::exc_text(key) + ": " + failure;
    if (error) refuse(error, text);
    kit::raise(PyExc_RuntimeError, text);
}

void wake_subscriber(py::handle pipe) {
    std::lock_guard<std::mutex> held(g_mutex);
    auto at = g_subscribers.find(pipe.ptr());
    if (at == g_subscribers.end()) return;
    at->second->woken = true;
    if (at->second->ctx && ctx_shutdown()) ctx_shutdown()(at->second->ctx);
    g_subscribers.erase(at);
}

// ---- interpreter exit ----

bool enter_body() {
    std::lock_guard<std::mutex> held(g_mutex);
    if (g_exiting) return false;
    ++g_in_body;
    return true;
}

void leave_body() {
    {
        std::lock_guard<std::mutex> held(g_mutex);
        --g_in_body;
    }
    g_left.notify_all();
}

bool exit_begun() { return g_exiting.load(); }

void end_subscriptions() {
    {
        std::lock_guard<std::mutex> held(g_mutex);
        g_exiting = true;
        if (CtxShutdown shutdown = ctx_shutdown())
            for (auto& entry : g_subscribers)
                if (entry.second->ctx) shutdown(entry.second->ctx);
    }
    py::gil_scoped_release nogil;
    {
        std::unique_lock<std::mutex> held(g_mutex);
        g_left.wait(held, [] { return g_in_body <= 0; });
    }
    // a kick-start under way (on a thread that outlives the hook) ends too: its thread, told
    // that exit has begun, fails it at once
    std::lock_guard<std::recursive_mutex> turn(g_making);
}

void watch_forks() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

}  // namespace brenvik
