// The fields of a registry entry as the call path reads them.
//
// Entries are instances of the module's named tuple `_FuncEntry`, whose fields are read-only
// descriptors on the class that return the tuple's items. While an entry is exactly of that class
// and the class is the one the module made, unchanged since (its type version tag, which every
// change of the class or a base renews), `entry.<field>` is the tuple's item at the field's
// position, read without the attribute machinery. Any other object in `switcher`, a changed
// class, or a tuple of another length is asked for the attribute as usual.
#pragma once

#include "rpc.hpp"

namespace rpc {

enum class EntryField { func, is_coro, wants_session_id, cpu_bound, requires_auth, timeout, cpu_target };

// Called once when the module defines `_FuncEntry`, with the class and its field names in order.
void remember_entry_class(py::handle cls, const char* const* fields, int count);

// entry.<field>
py::object entry_field(py::handle entry, EntryField field);

}  // namespace rpc
