// corvane.session.Mardonel: the session-management mixin. Every session question goes to the
// connection's session object (its attribute Haldimer); the token gate and user management go
// through that object's storage backend.
//
// The collaborators (Haldimer, Email, Tindrel, bcrypt, shortuuid, datetime, os) are module
// globals, looked up when each call runs, so applications and tests may replace them.
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace mardonel {
namespace py = pybind11;
using namespace kit::pyops;

// The module: its globals are read from the module in use, when each call runs.
inline constinit kit::ModuleState this_module{"corvane.session.Mardonel"};

// self.Haldimer
inline py::object session(py::handle self) { return get_attr(self, "Haldimer"); }

// datetime.datetime.now() + datetime.timedelta(hours=1)
py::object one_hour_from_now();

// The members of the class Mardonel: each source adds its part (a member table) as a named piece;
// module.cpp declares the order of the parts.
using Part = void (*)(kit::ClassBuilder&);
kit::Assembly<Part>& members();

}  // namespace mardonel
