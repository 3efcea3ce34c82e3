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

// One load of the CORVANE_USERS value on this thread. The process keeps one bcrypt hash for each
// entry of the value loaded last, however many entries it has: a connection that loads the same
// value again makes no hash, and a changed value costs a hash for each entry that changed (another
// password, name or address). While it lives the entries' known hashes are set aside for it; when
// it ends the process keeps the hashes of this value's entries and no others.
class EnvUsersLoad {
public:
    EnvUsersLoad();
    ~EnvUsersLoad();
    EnvUsersLoad(const EnvUsersLoad&) = delete;
    EnvUsersLoad& operator=(const EnvUsersLoad&) = delete;

    // The entry's key: a keyed digest, so that no plain password is kept. The hash the process
    // holds for the entry is set aside for this load.
    py::object entry(py::handle username, py::handle password, py::handle email);

private:
    friend py::object hash_for_store(py::handle password);
    py::object hash(py::handle digest, py::handle password);
    py::dict kept_;  // digest -> bcrypt hash text, for the entries of this value
};

// While it lives, the CORVANE_USERS entry being added on this thread: hash_for_store of exactly
// this password object answers the load's hash of the entry.
class EnvEntryHash {
public:
    EnvEntryHash(EnvUsersLoad& load, py::handle digest, py::handle password);
    ~EnvEntryHash();
    EnvEntryHash(const EnvEntryHash&) = delete;
    EnvEntryHash& operator=(const EnvEntryHash&) = delete;

private:
    friend py::object hash_for_store(py::handle password);
    EnvUsersLoad& load_;
    py::handle digest_;   // borrowed: the caller holds it while this lives
    PyObject* password_;  // borrowed, likewise
    EnvEntryHash* prev_;
};

// The user store class _UserStore.
py::object build_user_store(py::module_& m);

// The members of the class Pellacourt: each source adds its part (a member table) as a named
// piece; module.cpp declares the order of the parts.
using Part = void (*)(kit::ClassBuilder&);
kit::Assembly<Part>& members();

}  // namespace pellacourt
