// The in-memory storage backend: shared helpers of the module's sources.
//
// State lives in the instance __dict__ as plain Python containers, guarded by one re-entrant
// lock (`_lock`, a threading.RLock, whose acquire releases the GIL while it waits):
//   _tokens          set of issued, unconsumed session tokens
//   _sessions        token -> session record (the backend's own dicts; callers get copies)
//   _variables       (db session id, key) -> value (a private copy of what was given)
//   _last_session_id the last db session id handed out (1, 2, ...)
//   _user_store      the attached user store, or None
//   _user_ids        user name -> the id this backend gives that user (1, 2, ...)
//   _user_created    user name -> when this backend first saw the user
//   _last_user_id    the last user id handed out
//   _create_lock     a threading.Lock held while create_user tests a name and adds the user
#pragma once

#include "../backend.hpp"
#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <span>

namespace memory {
namespace py = pybind11;

inline constinit kit::ModuleState this_module{"corvane.session.storage.memory"};

// self.<name>
py::object state(py::handle self, const char* name);

// datetime.datetime.now() to the second, as the database's CURRENT_TIMESTAMP gives it
py::object now();

// The members of the class, by area, in class order.
std::span<const kit::Member> session_members();
std::span<const kit::Member> user_members();

}  // namespace memory
