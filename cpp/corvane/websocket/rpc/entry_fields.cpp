// See entry_fields.hpp.
#include "entry_fields.hpp"

#include <vector>

namespace rpc {
namespace {

using namespace kit::pyops;

struct EntryClass {
    PyTypeObject* type = nullptr;     // owned (process lifetime)
    std::vector<PyObject*> names;     // interned field names
    std::vector<PyObject*> getters;   // owned: the class's own field descriptors
    unsigned int checked_version = 0; // version tag at which the class was found unchanged
};

EntryClass& entry_class() {
    static auto* e = new EntryClass();  // process lifetime
    return *e;
}

// Whether the class still reads every field as the named tuple made it: the generic attribute
// lookup, and each field's descriptor the original one.
bool unchanged(PyTypeObject* t) {
    const EntryClass& e = entry_class();
    if (t->tp_getattro != PyObject_GenericGetAttr) return false;
    for (size_t i = 0; i < e.names.size(); ++i)
        if (_PyType_Lookup(t, e.names[i]) != e.getters[i]) return false;
    return true;
}

}  // namespace

void remember_entry_class(py::handle cls, const char* const* fields, int count) {
    EntryClass& e = entry_class();
    if (!PyType_Check(cls.ptr())) return;
    auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
    std::vector<PyObject*> names, getters;
    for (int i = 0; i < count; ++i) {
        PyObject* name = interned(fields[i]);
        PyObject* getter = _PyType_Lookup(t, name);
        if (!getter) return;  // not a named tuple of these fields: always look up
        names.push_back(name);
        getters.push_back(Py_NewRef(getter));
    }
    e.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
    e.names = std::move(names);
    e.getters = std::move(getters);
}

py::object entry_field(py::handle entry, EntryField field) {
    EntryClass& e = entry_class();
    const auto i = static_cast<size_t>(field);
    PyTypeObject* t = Py_TYPE(entry.ptr());
    if (t == e.type && PyTuple_GET_SIZE(entry.ptr()) == static_cast<Py_ssize_t>(e.names.size())) {
        if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) && t->tp_version_tag == e.checked_version &&
            e.checked_version != 0)
            return borrow(PyTuple_GET_ITEM(entry.ptr(), static_cast<Py_ssize_t>(i)));
        if (unchanged(t)) {
            // the lookups above gave the class a valid tag when it can have one
            if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) e.checked_version = t->tp_version_tag;
            return borrow(PyTuple_GET_ITEM(entry.ptr(), static_cast<Py_ssize_t>(i)));
        }
    }
    if (i >= e.names.size()) {
        static const char* const kNames[] = {"func", "is_coro", "wants_session_id", "cpu_bound",
                                             "requires_auth", "timeout", "cpu_target"};
        return get_attr(entry, py::handle(literal(kNames[i])));
    }
    return get_attr(entry, py::handle(e.names[i]));
}

}  // namespace rpc
