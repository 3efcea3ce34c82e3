// kit::SideTable<T>: private C++ state kept beside a Python object (a connection), so that the
// object's attributes stay the ones applications see. An entry is dropped when its object is
// collected (a weak reference callback); the weak reference itself is released at the next table
// access, not inside its own callback.
//
//     struct Sweep { py::object map; Py_ssize_t kept = 0; };
//     kit::SideTable<Sweep> sweeps{kit::Unreferenceable::keep};
//     Sweep* st = sweeps.get(self);   // made (T{}) on first use
//
// An object that cannot be weakly referenced (a class with __slots__ and no __weakref__) gets
// either an entry kept for the life of the process (Unreferenceable::keep) or none at all
// (Unreferenceable::skip: get() answers null and the caller uses its own fallback).
//
// Touched only with the GIL held (the GIL guards the table). T may hold Python objects: entries
// are destroyed with the GIL held, and the table's storage is never freed, so nothing of it runs
// after the interpreter is gone. A SideTable may be a namespace-scope global.
#pragma once

#include "kit.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kit {

enum class Unreferenceable { keep, skip };

template <class T>
class SideTable {
public:
    explicit SideTable(Unreferenceable policy) : policy_(policy) {}
    SideTable(const SideTable&) = delete;
    SideTable& operator=(const SideTable&) = delete;
    ~SideTable() = default;  // the storage is deliberately leaked (see above)

    // The entry of `obj`, made with T{} when it has none; null only for an object that cannot be
    // weakly referenced under Unreferenceable::skip.
    T* get(py::handle obj) {
        release_dead();
        auto& t = table();
        auto it = t.find(obj.ptr());
        if (it != t.end()) return &it->second.value;
        PyObject* key = obj.ptr();
        py::cpp_function forget([this, key](py::handle ref) { drop(key, ref.ptr()); });
        PyObject* ref = PyWeakref_NewRef(obj.ptr(), forget.ptr());
        if (!ref) {
            PyErr_Clear();
            if (policy_ == Unreferenceable::skip) return nullptr;
            // kept for the life of the process then; such classes are rare
        }
        // making the weak reference may run Python code (a collection) that lets another thread
        // in: when it made the entry meanwhile, that one stands
        auto made = t.emplace(key, Entry{ref, T{}});
        if (!made.second) Py_XDECREF(ref);
        return &made.first->second.value;
    }

    // The entry of `obj` when it has one, else null.
    T* find(py::handle obj) {
        release_dead();
        auto& t = table();
        auto it = t.find(obj.ptr());
        return it == t.end() ? nullptr : &it->second.value;
    }

    // Drop the entry of `obj` now (a no-op without one).
    void erase(py::handle obj) {
        auto& t = table();
        auto it = t.find(obj.ptr());
        if (it == t.end()) return;
        if (it->second.weakref) dead().push_back(it->second.weakref);
        t.erase(it);
    }

    std::size_t size() const { return map_ ? map_->size() : 0; }

private:
    struct Entry {
        PyObject* weakref;  // owned; null for an object that cannot be weakly referenced
        T value;
    };

    std::unordered_map<PyObject*, Entry>& table() {
        if (!map_) map_ = new std::unordered_map<PyObject*, Entry>();  // process lifetime
        return *map_;
    }
    std::vector<PyObject*>& dead() {
        if (!dead_) dead_ = new std::vector<PyObject*>();
        return *dead_;
    }
    void release_dead() {
        if (!dead_ || dead_->empty()) return;
        std::vector<PyObject*> refs;
        refs.swap(*dead_);
        for (PyObject* r : refs) Py_DECREF(r);
    }
    // The weak reference `ref` of the object at `key` reports it collected.
    void drop(PyObject* key, PyObject* ref) {
        auto& t = table();
        auto found = t.find(key);
        if (found == t.end() || found->second.weakref != ref) return;
        dead().push_back(found->second.weakref);
        // move the value out first: its destructor may run Python code that touches the table
        T gone = std::move(found->second.value);
        t.erase(found);
    }

    Unreferenceable policy_;
    std::unordered_map<PyObject*, Entry>* map_ = nullptr;
    std::vector<PyObject*>* dead_ = nullptr;
};

}  // namespace kit
