// corvane.session.Pellacourt: the session server without a database. Each connection keeps its
// users in its own _UserStore (bcrypt hashes, an e-mail index, reset codes), attached to the
// connection's in-memory storage backend, so the inherited login and the account and reset RPCs
// of this class all see the same users.
//
// The collaborators (Mardonel, InMemorySessionStorage, Tindrel, bcrypt, the logger, _UserStore)
// are module globals, looked up when each call runs, so applications and tests may replace them;
// shortuuid and corvane.session.Email are imported when a reset mail is made.
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace pellacourt {
namespace py = pybind11;
using namespace kit::pyops;

// The module: its globals are read from the module in use, when each call runs.
inline constinit kit::ModuleState this_module{"corvane.session.Pellacourt"};

// self._user_store
inline py::object store_of(py::handle self) { return get_attr(self, "_user_store"); }

// The hash a user store keeps for a password: this_module.hash_password(password), except that
// while an EnvEntryHash for this very password object lives on the thread, the process's hash of
// that CORVANE_USERS entry is answered (made once).
py::object hash_for_store(py::handle password);

// While it lives, the CORVANE_USERS entry (username, password, email) being added on this thread:
// hash_for_store of exactly that password object answers the hash this process made for the entry
// the first time, so the users of the environment cost one bcrypt hash per entry and process,
// not one per connection. A changed entry (another password, name or address) is another entry.
class EnvEntryHash {
public:
    EnvEntryHash(py::handle username, py::handle password, py::handle email);
    ~EnvEntryHash();
    EnvEntryHash(const EnvEntryHash&) = delete;
    EnvEntryHash& operator=(const EnvEntryHash&) = delete;

private:
    friend py::object hash_for_store(py::handle password);
    PyObject* password_;  // borrowed: the caller holds the entry's fields while this lives
    py::object digest_;
    EnvEntryHash* prev_;
};

// The user store class _UserStore.
py::object build_user_store(py::module_& m);

// The members of the class Pellacourt: each source adds its part (a member table) as a named
// piece; module.cpp declares the order of the parts.
using Part = void (*)(kit::ClassBuilder&);
kit::Assembly<Part>& members();

}  // namespace pellacourt
