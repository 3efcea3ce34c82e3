/*
 * Turns member tables into class methods or module functions. Each RPC member is first defined
 * with cls.method, then the class-namespace entry just made is replaced by corvane_method applied
 * to it; module functions refuse RPC members outright.
 */
#include "members.hpp"

namespace kit {

void define_members(ClassBuilder& cls, std::span<const Member> table, const ModuleState& module) {
    py::object decorate;
    for (const Member& mb : table) {
        cls.method(mb.name, mb.params, mb.impl, has(mb.flags, coroutine), mb.doc);
        if (!has(mb.flags, rpc)) continue;
        // Read lazily at the first RPC member, so a table without one never needs that global.
        if (!decorate) decorate = module.global("corvane_method");
        PyObject* key = literal(mb.name);
        py::object fn = steal(Py_XNewRef(PyDict_GetItemWithError(cls.ns().ptr(), key)));
        if (PyDict_SetItem(cls.ns().ptr(), key, decorate(fn).ptr()) < 0) fail();
    }
}

void define_functions(py::module_& m, std::span<const Member> table, const ModuleState& module) {
    for (const Member& mb : table) {
        if (has(mb.flags, rpc)) raise(PyExc_SystemError, std::string(mb.name) + ": a module function cannot be an RPC");
        FnOpts o;
        o.module = module.name();
        o.doc = mb.doc;
        o.coroutine = has(mb.flags, coroutine);
        m.attr(mb.name) = function(mb.name, mb.params, mb.impl, o);
    }
}

}  // namespace kit
