// The per-name sliding-window rate limit (_check_rate_limit): each function name has a window of
// the times of the calls it admitted within the last `_rate_limit_window` seconds, at most
// `_rate_limit_max_calls` of them.
#include "admission.hpp"
#include "own_members.hpp"
#include "side_table.hpp"
#include "args.hpp"

#include <vector>

namespace rpc {
namespace {
using namespace kit::pyops;

struct Names {
    PyObject* time = interned("time");
    PyObject* deque = interned("deque");
    PyObject* popleft = interned("popleft");
    PyObject* append = interned("append");
    PyObject* warning = interned("warning");
    PyObject* rate_limit_calls = interned("_rate_limit_calls");
    PyObject* rate_limit_window = interned("_rate_limit_window");
    PyObject* rate_limit_max_calls = interned("_rate_limit_max_calls");
};
inline const Names& N() { return rpc::names<Names>(); }

// Windows are created per name, so a client choosing ever new names would grow the map without
// bound. Windows whose newest time has left the window are dropped by a sweep of the whole map,
// made when a new window is created and either
//  * the map has doubled since the last sweep (at least kSweepFrom windows), or
//  * the last sweep is more than one window span old (everything it kept may have expired).
// A sweep costs the size of the map; the doubling trigger pays for it with the windows created
// since, the span trigger with the calls that made the windows it finds (each call is counted by
// one such sweep at most, as those sweeps lie a span apart). So a check costs a constant amount
// on average, and every window in the map was admitted a call within the last two spans, or is
// one of at most twice as many as the last sweep found live. A dropped window would have been
// emptied by its next check anyway, so no refusal changes.
constexpr Py_ssize_t kSweepFrom = 64;

// The sweep bookkeeping of one connection, kept beside it (its attributes stay the ones
// applications see) and dropped when the connection is collected. Touched with the GIL held.
struct Sweep {
    py::object map;   // the map the bookkeeping is about
    py::object last;  // time of the last sweep
    Py_ssize_t kept = 0;  // windows the last sweep kept
};
kit::SideTable<Sweep> sweeps{kit::Unreferenceable::keep};

// The bookkeeping of `self` for the map `calls`, started afresh (as if swept at `t` keeping what
// the map holds now) for a new connection or a replaced map.
Sweep& sweep_of(py::handle self, py::handle calls, py::handle t) {
    Sweep& st = *sweeps.get(self);
    if (st.map.ptr() != calls.ptr()) {
        st.map = py::reinterpret_borrow<py::object>(calls);
        st.last = py::reinterpret_borrow<py::object>(t);
        st.kept = PyDict_GET_SIZE(calls.ptr());
    }
    return st;
}

// Drop every window of `calls` but `keep` whose newest time is older than `cutoff`.
void sweep_expired(py::handle calls, py::handle cutoff, py::handle keep) {
    std::vector<py::object> expired;
    PyObject *key, *window;
    Py_ssize_t pos = 0;
    while (PyDict_Next(calls.ptr(), &pos, &key, &window)) {
        if (key == keep.ptr()) continue;
        Py_ssize_t len = PyObject_Length(window);
        if (len < 0) {  // not a window this code made: leave it alone
            PyErr_Clear();
            continue;
        }
        if (len > 0) {
            PyObject* newest = PySequence_GetItem(window, len - 1);
            if (!newest) {
                PyErr_Clear();
                continue;
            }
            int old = PyObject_RichCompareBool(newest, cutoff.ptr(), Py_LT);
            Py_DECREF(newest);
            if (old <= 0) {
                if (old < 0) PyErr_Clear();
                continue;
            }
        }
        expired.push_back(borrow(key));
    }
    for (auto& k : expired)
        if (PyDict_DelItem(calls.ptr(), k.ptr()) < 0) PyErr_Clear();
}

// After `name` got a new window at time `t`: sweep when one of the triggers says so.
void maybe_sweep(py::handle self, py::handle calls, py::handle t, py::handle cutoff, py::handle name) {
    if (!PyDict_CheckExact(calls.ptr())) return;
    Sweep& st = sweep_of(self, calls, t);
    Py_ssize_t size = PyDict_GET_SIZE(calls.ptr());
    bool doubled = size >= kSweepFrom && size >= 2 * st.kept;
    bool stale = false;
    if (!doubled) {
        int r = PyObject_RichCompareBool(st.last.ptr(), cutoff.ptr(), Py_LT);
        if (r < 0) PyErr_Clear();  // a clock whose times do not compare: doubling alone
        stale = r > 0;
    }
    if (!doubled && !stale) return;
    sweep_expired(calls, cutoff, name);
    st.last = py::reinterpret_borrow<py::object>(t);
    st.kept = PyDict_GET_SIZE(calls.ptr());
}

constexpr kit::Signature kCheckRateLimitSig{"self, funcName"};
py::object check_rate_limit_impl(kit::Call& c) {
    auto [self, funcName] = kit::args<kCheckRateLimitSig, "self", "funcName">(c);
    return py::bool_(check_rate_limit(self, funcName));
}

constexpr kit::Member kCheckRateLimitMember{"_check_rate_limit", kCheckRateLimitSig, check_rate_limit_impl};

}  // namespace

py::object clock_now() { return call_method(sys_module("time"), N().time); }

bool check_rate_limit(py::handle self, py::handle name, py::object* admitted_at) {
    py::object t = clock_now();
    py::object calls = get_attr(self, N().rate_limit_calls);
    py::object window = get(calls, name);
    bool created = window.is_none();
    if (created) {
        window = call_method(sys_module("collections"), N().deque);
        if (PyObject_SetItem(calls.ptr(), name.ptr(), window.ptr()) < 0) throw py::error_already_set();
    }
    py::object span = get_attr(self, N().rate_limit_window);
    py::object cutoff = steal(PyNumber_Subtract(t.ptr(), span.ptr()));
    while (truth(window)) {
        py::object oldest = steal(PySequence_GetItem(window.ptr(), 0));
        if (!compare(oldest, cutoff, Py_LT)) break;
        call_method(window, N().popleft);
    }
    Py_ssize_t count = length(window);
    py::object count_obj = py::int_(count);
    if (compare(count_obj, get_attr(self, N().rate_limit_max_calls), Py_GE)) {
        call_method(this_module.logger(), N().warning,
                    {cat({py::str("Rate limit exceeded for function "), str_of(name), py::str(": "), str_of(count_obj),
                          py::str(" calls in "), str_of(span), py::str("s")})});
        // an empty window holds nothing a later check needs
        if (count == 0 && PyObject_DelItem(calls.ptr(), name.ptr()) < 0) PyErr_Clear();
        return false;
    }
    call_method(window, N().append, {t});
    if (created) maybe_sweep(self, calls, t, cutoff, name);
    if (admitted_at) *admitted_at = t;
    return true;
}

}  // namespace rpc

KIT_PIECE(rpc::members(), rpc::kCheckRateLimitMember.name,
          (rpc::own_method_piece<rpc::kCheckRateLimitMember, &rpc::OwnMembers::check_rate_limit>));
