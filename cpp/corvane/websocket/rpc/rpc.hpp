// corvane.websocket.rpc: the connection protocol module.
//
// The module and its class are assembled in module.cpp from pieces that each source file adds
// with KIT_PIECE to items() (module-level items) or members() (the class's members). module.cpp
// holds the order in which the module defines its items and the class its members; loading
// fails when a name of the order has no piece or a piece's name is not in the order.
#pragma once

#include "kit.hpp"
#include "members.hpp"  // the kit's
#include "module_state.hpp"

namespace rpc {
namespace py = pybind11;

using ModuleItemFn = void (*)(py::module_& m);
using MemberFn = void (*)(kit::ClassBuilder& cls, py::module_& m);

// The pieces of the module and of its class (function-local statics: pieces are added while the
// library's statics are initialised).
kit::Assembly<ModuleItemFn>& items();
kit::Assembly<MemberFn>& members();

// The module's state: its object, its globals (read when a call runs: `this_module.global`, or
// `this_module.global_or_import` for a module the code reads by its global name), its logger.
inline constinit kit::ModuleState this_module{"corvane.websocket.rpc"};

// super(<defining class>, self) for the native method `fn` stored under `name`: the defining class
// is the last class of type(self).__mro__ that holds that very function object (what the
// __class__ cell of a Python method would name); the module's protocol class when none does.
py::object super_of(py::handle self, PyObject* fn, const char* name);

// autobahn's Disconnected as the module's code sees it when the call runs: its global, else the
// library's own.
py::object disconnected_type();

// The interned names a source file uses (its `Names`: a struct of default member initialisers,
// in an unnamed namespace), made on first use with the GIL held and never released (interned
// names live as long as the process); read without a guard on the call path.
template <class Names>
[[gnu::noinline]] const Names* make_names() {
    return new Names();
}
template <class Names>
inline const Names& names() {
    static const Names* made = nullptr;
    if (!made) [[unlikely]] made = make_names<Names>();
    return *made;
}

// A member that is one method: its row of the member table, e.g.
//     constexpr kit::Member kOnClose{"onClose", "self, wasClean, code, reason", on_close, kit::plain, "..."};
//     KIT_PIECE(rpc::members(), kOnClose.name, rpc::method_piece<kOnClose>);
template <const kit::Member& Row>
void method_piece(kit::ClassBuilder& cls, py::module_&) {
    kit::define_members(cls, {&Row, 1}, this_module);
}

}  // namespace rpc
