// corvane.websocket.zhelpers: small ZeroMQ helpers.
//
// zpipe(ctx) -> (a, b): two PAIR sockets of `ctx`, both with LINGER 0, `a` bound and `b`
// connected to one fresh inproc:// address. Whatever is sent on one arrives on the other; a
// multipart message arrives frame by frame. When any step fails, the sockets made so far are
// closed before the error reaches the caller.
#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

namespace {
namespace py = pybind11;
using namespace kit::pyops;

constinit kit::ModuleState this_module{"corvane.websocket.zhelpers"};

std::atomic<unsigned long long> g_serial{0};

// A process-unique address: a serial number plus a random tag (inproc names are per context;
// the tag keeps two modules or forks that share a context from meeting by accident).
std::string fresh_address() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    char buf[96];
    std::snprintf(buf, sizeof buf, "inproc://zpipe-%llx-%016llx", g_serial.fetch_add(1) + 1,
                  static_cast<unsigned long long>(rng()));
    return buf;
}

void close_quietly(py::handle sock) {
    if (!sock || sock.is_none()) return;
    PyObject* r = PyObject_CallMethod(sock.ptr(), "close", "i", 0);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear();
}

constexpr kit::Signature kZpipe{"ctx"};
py::object zpipe(kit::Call& c) {
    py::object ctx = kit::arg<kZpipe, "ctx">(c);
    py::object zmq = sys_module("zmq");
    py::object pair_type = get_attr(zmq, "PAIR");
    py::object linger = get_attr(zmq, "LINGER");

    py::object a, b;
    try {
        a = call_method(ctx, literal("socket"), {pair_type});
        b = call_method(ctx, literal("socket"), {pair_type});
        py::int_ zero(0);
        call_method(a, literal("setsockopt"), {linger, zero});
        call_method(b, literal("setsockopt"), {linger, zero});
        py::str addr(fresh_address());
        call_method(a, literal("bind"), {addr});
        call_method(b, literal("connect"), {addr});
    } catch (...) {
        // the error travels in the C++ exception; closing cannot replace it
        close_quietly(b);
        close_quietly(a);
        throw;
    }
    return py::make_tuple(a, b);
}

const kit::Member kFunctions[] = {
    {"zpipe", kZpipe, zpipe, kit::plain,
     "zpipe(ctx) -> (a, b): two PAIR sockets of ctx (LINGER 0), a bound and b connected to one "
     "fresh inproc address."},
};

}  // namespace

PYBIND11_MODULE(zhelpers, m) {
    this_module.set(m);
    m.doc() = "ZeroMQ helpers: zpipe, a connected pair of in-process sockets.";
    kit::import("zmq");
    kit::define_functions(m, kFunctions, this_module);
}
