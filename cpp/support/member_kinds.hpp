// Member tables for the members a class holds other than plain methods: static methods (a table
// of operations called on the class itself) and read-only properties.
//
//     const kit::Member kOps[] = {
//         {"insert_one", kWriteOne, insert_one, kit::plain, "Runs one statement ..."},
//     };
//     kit::define_static_members(cls, kOps, this_module);
//     kit::define_property(cls, {"_schema", "self", schema}, this_module);
//
// Each function's qualname is "<Class>.<name>" and its __module__ the module's name, as for a
// method of kit::define_members. A static method or property cannot be an RPC.
#pragma once

#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <span>
#include <string>

namespace kit {

namespace detail {
// The function of a member that the class wraps (staticmethod, property).
inline py::object class_function(const ClassBuilder& cls, const Member& mb, const ModuleState& module) {
    if (has(mb.flags, rpc)) raise(PyExc_SystemError, std::string(mb.name) + ": only a method can be an RPC");
    std::string qualname = cls.qualname(mb.name);
    FnOpts o;
    o.qualname = qualname.c_str();
    o.module = module.name();
    o.doc = mb.doc;
    o.coroutine = has(mb.flags, coroutine);
    return function(mb.name, mb.params, mb.impl, o);
}
}  // namespace detail

// Define each member as a static method of the class (staticmethod(function)), in table order.
inline void define_static_members(ClassBuilder& cls, std::span<const Member> table, const ModuleState& module) {
    for (const Member& mb : table) {
        py::object fn = detail::class_function(cls, mb, module);
        cls.attr(mb.name, steal(PyStaticMethod_New(fn.ptr())));
    }
}

// Define the member as a read-only property of the class (property(getter)); the getter's
// parameter list is "self".
inline void define_property(ClassBuilder& cls, const Member& getter, const ModuleState& module) {
    py::object fget = detail::class_function(cls, getter, module);
    cls.attr(getter.name, steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), fget.ptr())));
}

}  // namespace kit
