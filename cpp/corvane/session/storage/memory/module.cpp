// The in-memory storage backend: module assembly, construction and the shared helpers.
#include "memory.hpp"

namespace memory {
using namespace kit::pyops;

// The state is held as attributes that init sets on the instance, so this is a plain attribute
// read.
py::object state(py::handle self, const char* name) { return get_attr(self, name); }

// Replaces microsecond with 0 through a keyword call, so for example 12:30:05.734 becomes
// 12:30:05.
py::object now() {
    py::object dt = get_attr(sys_module("datetime"), "datetime");
    py::object t = call_method(dt, literal("now"));
    py::dict kw;
    kw["microsecond"] = 0;
    return call_star(get_attr(t, "replace"), py::tuple(), kw);
}

namespace {

constexpr kit::Signature kInit{"self"};
// Creates every attribute that the other members read through state(); both counters start at 0,
// so the first session id and the first user id handed out are 1.
py::object init(kit::Call& c) {
    auto self = kit::arg<kInit, "self">(c);
    set_attr(self, "_lock", call_method(sys_module("threading"), literal("RLock")));
    set_attr(self, "_tokens", py::set());
    set_attr(self, "_sessions", py::dict());
    set_attr(self, "_variables", py::dict());
    set_attr(self, "_last_session_id", py::int_(0));
    set_attr(self, "_user_store", py::none());
    set_attr(self, "_user_ids", py::dict());
    set_attr(self, "_user_created", py::dict());
    set_attr(self, "_last_user_id", py::int_(0));
    // A plain Lock kept apart from the re-entrant _lock.
    set_attr(self, "_create_lock", call_method(sys_module("threading"), literal("Lock")));
    return py::none();
}

const kit::Member kMembers[] = {{"__init__", kInit, init}};

}  // namespace
}  // namespace memory

PYBIND11_MODULE(memory, m) {
    using namespace memory;
    this_module.set(m);
    m.doc() = "Session storage in memory: sessions, one-time tokens and session variables, and users "
              "through an attached user store.";
    // The members reach datetime, secrets, threading and copy through sys_module, so all four are
    // imported here once, at load.
    kit::import("datetime");
    kit::import("secrets");
    kit::import("threading");
    kit::import("copy");
    py::object base = kit::import("corvane.session.storage.base").attr("SessionStorageBackend");

    kit::ClassBuilder cls(m, "InMemorySessionStorage",
                          "Thread-safe session storage in memory; answers are copies of what it keeps.");
    kit::define_members(cls, kMembers, this_module);
    kit::define_members(cls, session_members(), this_module);
    kit::define_members(cls, user_members(), this_module);
    m.attr("SessionStorageBackend") = base;
    // Members are defined in the order construction, session area, user area; the class derives
    // from the imported base alone.
    m.attr("InMemorySessionStorage") = cls.build(py::make_tuple(base));
}
