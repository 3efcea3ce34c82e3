// corvane.websocket.rpc: the connection protocol module.
//
// The module and its class are assembled in module.cpp from pieces that each source file
// registers with RPC_MODULE_ITEM / RPC_MEMBER. module.cpp holds the order in which the module
// defines its items and the class its members; a piece registers under one of those names.
#pragma once

#include "kit.hpp"
#include "module_state.hpp"

namespace rpc {
namespace py = pybind11;

using ModuleItemFn = void (*)(py::module_& m);
using MemberFn = void (*)(kit::ClassBuilder& cls, py::module_& m);

struct ModuleItem {
    ModuleItem(const char* name, ModuleItemFn fn);
};
struct Member {
    Member(const char* name, MemberFn fn);
};

// The module's state: its object, its globals (read when a call runs: `this_module.global`, or
// `this_module.global_or_import` for a module the code reads by its global name), its logger.
inline constinit kit::ModuleState this_module{"corvane.websocket.rpc"};

// autobahn's Disconnected as the module's code sees it when the call runs: its global, else the
// library's own.
py::object disconnected_type();

}  // namespace rpc

#define RPC_CAT2(a, b) a##b
#define RPC_CAT(a, b) RPC_CAT2(a, b)
// Register the definer of a module-level item, e.g. RPC_MODULE_ITEM("is_coroutine", define_fn)
#define RPC_MODULE_ITEM(name, fn) static ::rpc::ModuleItem RPC_CAT(rpc_item_, __LINE__)(name, fn)
// Register the definer of a class member, e.g. RPC_MEMBER("onClose", define_fn)
#define RPC_MEMBER(name, fn) static ::rpc::Member RPC_CAT(rpc_member_, __LINE__)(name, fn)
