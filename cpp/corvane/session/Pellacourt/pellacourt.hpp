// corvane.session.Pellacourt: the session server without a database. Each connection keeps its
// users in its own _UserStore (bcrypt hashes, an e-mail index, reset codes), attached to the
// connection's in-memory storage backend, so the inherited login and the account and reset RPCs
// of this class all see the same users.
//
// The collaborators (Mardonel, InMemorySessionStorage, Tindrel, bcrypt, the logger, _UserStore)
// are module globals, looked up when each call runs, so applications and tests may replace them;
// shortuuid and corvane.session.Email are imported when a reset mail is made.
#pragma once

#include "kit.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace pellacourt {
namespace py = pybind11;
using namespace kit::pyops;

inline constexpr const char* kModuleName = "corvane.session.Pellacourt";

// The module object in use: the one the interpreter made last for this module (a new object after
// the module was dropped from sys.modules and imported again), else the first one.
py::module_ module();
void set_module(py::module_& m);

// A module global, read when called.
inline py::object global(const char* name) { return get_attr(module(), name); }

// A parameter declared as text: exactly a str, else
// TypeError "Argument '<name>' has incorrect type (expected str, got <type>)".
void require_str(py::handle value, const char* name);

// A new dict with the given entries, in order.
py::dict map(std::initializer_list<std::pair<const char*, py::handle>> entries);

// logger.<level>(fmt, *args): the record keeps its arguments, as printf-style logging does.
void log(const char* level, const char* fmt, std::initializer_list<py::handle> args = {});

// bcrypt.hashpw(password.encode("utf-8"), bcrypt.gensalt()).decode("utf-8"), through the kit's
// password helper: a text without a UTF-8 form raises ValueError "Password is not valid UTF-8
// text" and nothing that holds the password. While an EnvEntryHash for this very password object
// lives on the thread, the process's hash of that CORVANE_USERS entry is answered (made once).
py::object hash_password(py::handle password);

// While it lives, the CORVANE_USERS entry (username, password, email) being added on this thread:
// hash_password of exactly that password object answers the hash this process made for the entry
// the first time, so the users of the environment cost one bcrypt hash per entry and process,
// not one per connection. A changed entry (another password, name or address) is another entry.
class EnvEntryHash {
public:
    EnvEntryHash(py::handle username, py::handle password, py::handle email);
    ~EnvEntryHash();
    EnvEntryHash(const EnvEntryHash&) = delete;
    EnvEntryHash& operator=(const EnvEntryHash&) = delete;

private:
    friend py::object hash_password(py::handle password);
    PyObject* password_;  // borrowed: the caller holds the entry's fields while this lives
    py::object digest_;
    EnvEntryHash* prev_;
};

// Raise `type(message)` with a message that is already a Python text.
[[noreturn]] void raise_text(PyObject* type, py::handle message);

// Inside the handler of an RPC: log the failure through Tindrel.printExceptionWithStackTrace()
// as the exception being handled, with the handling method's frame on its traceback.
void print_exception(py::handle exc, const char* method);

// One method of a class: its Python parameter list, and whether it is an RPC (passed through
// corvane_method).
struct Method {
    const char* name;
    const char* params;
    kit::Impl impl;
    bool rpc;
    const char* doc = nullptr;
};

// The user store class _UserStore.
py::object build_user_store(py::module_& m);

void server_methods(std::vector<Method>& out);   // constructor, users, the two hooks
void account_methods(std::vector<Method>& out);  // name check, registration, profile
void reset_methods(std::vector<Method>& out);    // resetPassword, forgotPassword

}  // namespace pellacourt
