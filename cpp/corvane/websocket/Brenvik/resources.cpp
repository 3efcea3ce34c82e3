// What a subscription costs the process, checked before it is paid, and the link between a
// key's teardown and its subscription thread.
//
// Headroom. A live key holds two ZeroMQ contexts (the pair's and the thread's), each with its
// reaper and I/O thread, their mailboxes and pollers, plus the sockets and the TCP connection to
// the publisher: about 14 descriptors and 5 threads. libzmq does not survive running out of
// either while it starts a context (a failed epoll_create or pthread_create asserts and aborts
// the process), so a new key is refused with an OSError before any of it is made when the
// process has not that much to spare, with a reserve left for the server's own connections.
//
// Wake-up. Each subscription thread is known here by its thread end (the socket the teardown
// closes). The thread publishes its context's handle once the context exists and withdraws it
// before it terminates the context; the teardown shuts the context down (zmq_ctx_shutdown: the
// thread's blocking receive ends at once with ETERM) only while the handle is published, both
// under one mutex, so a terminated context is never touched. The same record carries the
// thread's start-up report to the kick-start, which waits for it: a thread that cannot get its
// context or its socket fails the subscription instead of leaving a dead key behind.
#include "brenvik.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>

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
std::condition_variable g_started;
std::unordered_map<PyObject*, std::shared_ptr<Subscriber>> g_subscribers;  // thread end -> thread

// Descriptors that can still be opened under the soft limit; -1 when there is no limit or the
// open ones cannot be counted.
long free_descriptors() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return (errno == EMFILE || errno == ENFILE) ? 0 : -1;
    long open = -1;  // the directory's own descriptor
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++open;
    closedir(dir);
    return static_cast<long>(rl.rlim_cur) - open;
}

long read_number(const std::string& path) {
    std::ifstream in(path);
    long n = -1;
    if (in >> n) return n;
    return -1;  // missing, unreadable or "max"
}

// Threads that can still be started: the least of what the kernel and this process's pids
// cgroup allow; -1 when neither says.
long free_threads() {
    long best = -1;
    auto consider = [&best](long n) {
        if (n >= 0 && (best < 0 || n < best)) best = n;
    };
    long threads_max = read_number("/proc/sys/kernel/threads-max");
    std::ifstream loadavg("/proc/loadavg");
    double a, b, c;
    std::string running;  // "runnable/total"
    if (threads_max > 0 && (loadavg >> a >> b >> c >> running)) {
        auto slash = running.find('/');
        if (slash != std::string::npos) consider(threads_max - std::atol(running.c_str() + slash + 1));
    }
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // "0::/path" (unified hierarchy) or "N:pids:/path"
        auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
        std::string dir;
        if (controllers.empty()) dir = "/sys/fs/cgroup" + path;
        else if (controllers == "pids") dir = "/sys/fs/cgroup/pids" + path;
        else continue;
        long max = read_number(dir + "/pids.max"), current = read_number(dir + "/pids.current");
        if (max >= 0 && current >= 0) consider(max - current);
    }
    return best;
}

[[noreturn]] void refuse(int err, const std::string& text) {
    py::object exc = steal(PyObject_CallFunction(PyExc_OSError, "is", err, text.c_str()));
    kit::raise_obj(exc);
}

}  // namespace

CtxShutdown ctx_shutdown() {
    static CtxShutdown fn = [] {
        void* lib = dlopen("libzmq.so.5", RTLD_LAZY | RTLD_NOLOAD);
        void* sym = lib ? dlsym(lib, "zmq_ctx_shutdown") : dlsym(RTLD_DEFAULT, "zmq_ctx_shutdown");
        return reinterpret_cast<CtxShutdown>(sym);
    }();
    return fn;
}

void ensure_headroom(py::handle key, long descriptors, long threads, long reserve) {
    long fds = free_descriptors();
    if (fds >= 0 && fds < descriptors + reserve)
        refuse(EMFILE, "cannot subscribe " + kit::exc_text(key) + ": too few free file descriptors (" +
                           std::to_string(fds) + " free, " + std::to_string(descriptors) + " needed and " +
                           std::to_string(reserve) + " kept in reserve)");
    long spare = free_threads();
    if (spare >= 0 && spare < threads + reserve)
        refuse(EAGAIN, "cannot subscribe " + kit::exc_text(key) + ": too few threads left (" +
                           std::to_string(spare) + " free, " + std::to_string(threads) + " needed and " +
                           std::to_string(reserve) + " kept in reserve)");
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
    // torn down before the context existed: it starts shut down
    if (sub->woken && handle && ctx_shutdown()) ctx_shutdown()(handle);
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

}  // namespace brenvik
