// The storage backend interface: one class whose operations every backend defines itself.
//
// The class holds no state and has no constructor of its own: a backend may skip the base
// constructor altogether. Every operation raises NotImplementedError, except
// supports_user_management(), which answers False.
#include "../backend.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace py = pybind11;
using namespace kit::pyops;

namespace {

// Set in PYBIND11_MODULE before the members are defined, since define_members receives it.
constinit kit::ModuleState this_module{"corvane.session.storage.base"};

// Every operation but one shares this handler, so the message takes the operation's name from the
// called function's __qualname__ rather than from a fixed text.
py::object not_implemented(kit::Call& c) {
    py::object qualname = get_attr(c.fn, "__qualname__");
    // %U formats a Python str object; PyErr_Format only sets the pending NotImplementedError, and
    // fail() follows at once with no return statement after it.
    PyErr_Format(PyExc_NotImplementedError, "%U is not implemented by this storage backend", qualname.ptr());
    fail();
}

// Answers False whatever the backend's state; a backend whose user operations work defines its own
// supports_user_management.
py::object no_user_management(kit::Call&) { return py::bool_(false); }

// The operations; only supports_user_management answers.
const kit::Member kMembers[] = {
    {"generate_session_id", backend::kSelf, not_implemented, kit::plain,
     "Issue a new one-time session token (64 characters) and record it as unused."},
    {"consume_session_id", backend::kSession, not_implemented, kit::plain,
     "Consume an issued, unused token: True exactly once per issued token, else False."},
    {"start_session", backend::kStartSession, not_implemented, kit::plain,
     "Resume the session of the token, or create it; return its db session id as text."},
    {"update_expiry", backend::kUpdateExpiry, not_implemented, kit::plain,
     "Set the session's expiry (None: no expiry)."},
    {"update_username", backend::kUpdateUsername, not_implemented, kit::plain,
     "Record the session's user name."},
    {"update_ip_address", backend::kUpdateIpAddress, not_implemented, kit::plain,
     "Replace the session's peer fields."},
    {"mark_logged_in", backend::kSession, not_implemented, kit::plain,
     "Set the session's login flag."},
    {"mark_logged_out", backend::kSession, not_implemented, kit::plain,
     "Clear the session's login flag."},
    {"mark_opened", backend::kSession, not_implemented, kit::plain,
     "Mark the session open."},
    {"mark_closed", backend::kSession, not_implemented, kit::plain,
     "Mark the session closed."},
    {"get_session", backend::kSession, not_implemented, kit::plain,
     "The session record of the token, or None."},
    {"set_variable", backend::kSetVariable, not_implemented, kit::plain,
     "Store a session variable, replacing an earlier one."},
    {"get_variable", backend::kGetVariable, not_implemented, kit::plain,
     "The session variable stored under the key, or None."},
    {"get_user_by_username_or_email", backend::kUserByName, not_implemented, kit::plain,
     "The user record found by user name, else by e-mail address, else None."},
    {"get_user_by_reset_code", backend::kUserByCode, not_implemented, kit::plain,
     "The user record holding the reset code, or None."},
    {"create_user", backend::kCreateUser, not_implemented, kit::plain,
     "Store a new user with the given password hash; return the new user's id as text."},
    {"update_user_password_by_reset_code", backend::kResetPassword, not_implemented, kit::plain,
     "Replace the password hash of the user holding the code, and clear the code.\n\n"
     ":return: True when this call used the code up, False when no user held it (the session\n"
     "    server then refuses the reset); None tells nothing"},
    {"set_user_reset_code", backend::kSetResetCode, not_implemented, kit::plain,
     "Store the reset code on the user with that e-mail address."},
    {"get_user_profile", backend::kUserProfile, not_implemented, kit::plain,
     "The profile record of the user, or None."},
    {"update_user_profile", backend::kUpdateProfile, not_implemented, kit::plain,
     "Write the profile fields of the user; LookupError for an unknown user."},
    {"supports_user_management", backend::kSelf, no_user_management, kit::plain,
     "True when the user and profile operations work."},
};

}  // namespace

// The module object is registered in this_module first, because define_members and the handlers
// read it.
PYBIND11_MODULE(base, m) {
    this_module.set(m);
    m.doc() = "The session storage backend interface.";
    // The class is built with no __init__ member, so a backend's constructor need not call a base
    // constructor.
    kit::ClassBuilder cls(m, "SessionStorageBackend",
                          "Where sessions, one-time tokens, session variables, users, reset codes and profiles "
                          "are kept.");
    // Each entry binds a name, its parameter list from backend.hpp, a handler and a docstring; the
    // parameter lists are the ones the backends also use.
    kit::define_members(cls, kMembers, this_module);
    // builtins.object is the only base; the built class is what the memory backend imports as
    // corvane.session.storage.base.SessionStorageBackend.
    m.attr("SessionStorageBackend") = cls.build(py::make_tuple(py::module_::import("builtins").attr("object")));
}
