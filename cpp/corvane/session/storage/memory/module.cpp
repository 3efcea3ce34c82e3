// The in-memory storage backend: module assembly, construction and the shared helpers.
#include "memory.hpp"

namespace memory {
using namespace kit::pyops;

Locked::Locked(py::handle self) : lock_(state(self, "_lock")) { call_method(lock_, literal("acquire")); }

Locked::~Locked() {
    // a failing release must not escape a destructor; keep any pending error as it was
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyObject* r = PyObject_CallMethodNoArgs(lock_.ptr(), literal("release"));
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(lock_.ptr());
    PyErr_Restore(t, v, tb);
}

py::object state(py::handle self, const char* name) { return get_attr(self, name); }

void check_text(const char* name, py::handle value, bool optional) {
    if (PyUnicode_CheckExact(value.ptr()) || (optional && value.is_none())) return;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name, "str",
                 Py_TYPE(value.ptr())->tp_name);
    fail();
}

py::object now() {
    py::object dt = get_attr(sys_module("datetime"), "datetime");
    py::object t = call_method(dt, literal("now"));
    py::dict kw;
    kw["microsecond"] = 0;
    return call_star(get_attr(t, "replace"), py::tuple(), kw);
}

namespace {

py::object init(kit::Call& c) {
    py::handle self = c[0];
    set_attr(self, "_lock", call_method(sys_module("threading"), literal("RLock")));
    set_attr(self, "_tokens", py::set());
    set_attr(self, "_sessions", py::dict());
    set_attr(self, "_variables", py::dict());
    set_attr(self, "_last_session_id", py::int_(0));
    set_attr(self, "_user_store", py::none());
    set_attr(self, "_user_ids", py::dict());
    set_attr(self, "_user_created", py::dict());
    set_attr(self, "_last_user_id", py::int_(0));
    set_attr(self, "_create_lock", call_method(sys_module("threading"), literal("Lock")));
    return py::none();
}

}  // namespace
}  // namespace memory

PYBIND11_MODULE(memory, m) {
    using namespace memory;
    m.doc() = "Session storage in memory: sessions, one-time tokens and session variables, and users "
              "through an attached user store.";
    kit::import("datetime");
    kit::import("secrets");
    kit::import("threading");
    kit::import("copy");
    py::object base = kit::import("corvane.session.storage.base").attr("SessionStorageBackend");

    kit::ClassBuilder cls(m, "InMemorySessionStorage",
                          "Thread-safe session storage in memory; answers are copies of what it keeps.");
    cls.method("__init__", "self", init);
    define_sessions(cls);
    define_users(cls);
    m.attr("SessionStorageBackend") = base;
    m.attr("InMemorySessionStorage") = cls.build(py::make_tuple(base));
}
