// The account RPCs over the connection's user store: name check, registration in two forms, and
// the profile of the logged-in user.
#include "pellacourt.hpp"

#include "../account_answers.hpp"
#include "full_name.hpp"

namespace pellacourt {
namespace {

using account_answers::registration_failure;

// The session object is the Haldimer attribute that Mardonel's constructor sets on the connection.
py::object session(py::handle self) { return get_attr(self, "Haldimer"); }

// checkIfUsernameExists: taken as a user name or as an e-mail address.
constexpr kit::Signature kCheckIfUsernameExists{"self, username: str"};
py::object check_if_username_exists(kit::Call& c) {
    auto [self, username] = kit::args<kCheckIfUsernameExists, "self", "username">(c);
    py::object store = store_of(self);
    // The || short-circuits, so email_exists is asked only when no user has that name.
    bool taken = truth(call_method(store, literal("username_exists"), {username})) ||
                 truth(call_method(store, literal("email_exists"), {username}));
    return kit::map({{"userAlreadyExists", py::bool_(taken)}, {"username", username}});
}

// The pre-checks of both registrations, then the insert, which tests the name and the address
// again in the store's locked step (two registrations of one name: one wins, one is refused).
void register_user(py::handle self, py::handle username, py::handle password, py::handle email, py::handle first,
                   py::handle middle, py::handle last) {
    // The two pre-checks turn a taken name or address into a LookupError with its own message, and
    // the registration RPCs turn that into their refusal map. The session's user name is updated
    // only after insert_user has returned, so a refused insert leaves the session unchanged.
    py::object store = store_of(self);
    if (truth(call_method(store, literal("username_exists"), {username})))
        kit::raise(PyExc_LookupError, "User already exists");
    if (truth(call_method(store, literal("email_exists"), {email})))
        kit::raise(PyExc_LookupError, "Email already registered");
    call_method(store, literal("insert_user"), {username, password, email, first, middle, last});
    call_method(session(self), literal("updateUsername"), {py::none(), username});
}

// registerLogin: street, city and country are accepted and not stored.
constexpr kit::Signature kRegisterLogin{
    "self, sessionid: str, username: str, password: str, first: str, middle: str, last: str, "
    "email: str, street: str, city: str, country: str"};
// sessionid, street, city and country are parsed for their declared types but not used. The answer
// repeats username as user_id.
py::object register_login(kit::Call& c) {
    auto [self, sessionid, username, password, first, middle, last, email, street, city, country] =
        kit::args<kRegisterLogin, "self", "sessionid", "username", "password", "first", "middle", "last", "email",
                  "street", "city", "country">(c);
    // KIT_CAUGHT ends the try and leaves the caught exception in failure; it is printed under the
    // method's name and becomes the refusal map built from the address and the name.
    py::object failure;
    try {
        register_user(self, username, password, email, first, middle, last);
        py::object fullname = kit::full_name({first, middle, last});
        return kit::map({{"isUserRegistered", Py_True},
                         {"email", email},
                         {"fullname", fullname},
                         {"username", username},
                         {"user_id", username}});
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Pellacourt.registerLogin");
    return registration_failure(failure, email, username);
}

constexpr kit::Signature kRegisterLoginShort{"self, sessionid: str, username: str, password: str, email: str"};
py::object register_login_short(kit::Call& c) {
    auto [self, sessionid, username, password, email] =
        kit::args<kRegisterLoginShort, "self", "sessionid", "username", "password", "email">(c);
    py::object failure;
    try {
        // The short form stores empty first, middle and last names, and its answer has no fullname
        // or user_id.
        py::str none("");
        register_user(self, username, password, email, none, none, none);
        return kit::map({{"isUserRegistered", Py_True}, {"email", email}, {"username", username}});
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Pellacourt.registerLoginShort");
    return registration_failure(failure, email, username);
}

// Minimal profile: the user name as the session had it, which may be None or empty, with an empty
// functions list.
py::dict no_user_profile(py::handle username) {
    return kit::map({{"username", username}, {"functions", py::list()}});
}

// getUserProfile: the logged-in user's record without its password hash.
constexpr kit::Signature kGetUserProfile{"self, sessionid: str"};
py::object get_user_profile(kit::Call& c) {
    auto [self, sessionid] = kit::args<kGetUserProfile, "self", "sessionid">(c);
    py::object failure;
    try {
        // Unlike updateUserProfile, this starts or renews the session first. A session that is not
        // logged in raises ValueError, which ends in the failure map with the status "Can't get
        // profile".
        call_method(self, literal("startSessionIfNotStarted"), {sessionid});
        py::object s = session(self);
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        py::object username = call_method(s, literal("getCurrentUser"));
        // A missing or empty current user, or one the store does not know, gets the minimal
        // profile rather than an error.
        if (username.is_none() || !truth(username)) return no_user_profile(username);
        py::object rec = call_method(store_of(self), literal("get_by_username_or_email"), {username});
        if (rec.is_none()) return no_user_profile(username);
        // pop with a default of None removes the hash when the record has one and does not fail
        // when it is absent.
        call_method(rec, literal("pop"), {literal("password"), py::none()});
        set_item(rec, literal("functions"), py::list());
        return rec;
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Pellacourt.getUserProfile");
    return kit::map(
        {{"sessionid", sessionid}, {"error", str_of(failure)}, {"status", literal("Can't get profile")}});
}

// The stored user a session's user name stands for: the name itself when it is a user name, else
// the user whose address it is (a login by address records the address). A name that is neither
// comes back unchanged, for the store to refuse.
py::object stored_name(py::handle store, py::handle username) {
    // Only an exact str is looked up; any other object is returned as it is, and the store
    // decides.
    if (!PyUnicode_CheckExact(username.ptr())) return borrow(username.ptr());
    if (truth(call_method(store, literal("username_exists"), {username}))) return borrow(username.ptr());
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return borrow(username.ptr());
    py::object name = get(rec, literal("username"));
    return PyUnicode_CheckExact(name.ptr()) ? name : borrow(username.ptr());
}

constexpr kit::Signature kUpdateUserProfile{
    "self, sessionid: str, first: str, middle: str, last: str, email: str, street: str, city: str, "
    "country: str, zip: str, line2: str, sm_img: str, lg_img: str"};
// The session is not started or renewed here, and sessionid appears only in the failure answer.
// Not being logged in raises ValueError, which ends in that failure answer.
py::object update_user_profile(kit::Call& c) {
    auto [self, sessionid, first, middle, last, email, street, city, country, zip, line2, sm_img, lg_img] =
        kit::args<kUpdateUserProfile, "self", "sessionid", "first", "middle", "last", "email", "street", "city",
                  "country", "zip", "line2", "sm_img", "lg_img">(c);
    py::object failure;
    try {
        py::object s = session(self);
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        py::object store = store_of(self);
        py::object username = stored_name(store, call_method(s, literal("getCurrentUser")));
        py::object fullname = kit::full_name({first, middle, last});
        py::dict fields = kit::map({{"first", first},
                                    {"middle", middle},
                                    {"last", last},
                                    {"fullname", fullname},
                                    {"email", email},
                                    {"street", street},
                                    {"city", city},
                                    {"country", country},
                                    {"zip", zip},
                                    {"line2", line2},
                                    {"sm_img", sm_img},
                                    {"lg_img", lg_img}});
        // update_profile gets the stored name as its positional argument and the twelve fields,
        // fullname included, as keywords.
        call_star(get_attr(store, "update_profile"), py::make_tuple(username), fields);
        // The status names the first name given, e.g. first "Ann" gives "User profile updated
        // successfully for Ann".
        return kit::map({{"status", cat({literal("User profile updated successfully for "), first})}});
    }
    KIT_CAUGHT(failure)
    this_module.print_exception(failure, "Pellacourt.updateUserProfile");
    return kit::map({{"sessionid", sessionid},
                     {"error", str_of(failure)},
                     {"status", cat({literal("User profile not updated for "), first})}});
}

// All five members of this table are marked kit::rpc.
const kit::Member kMembers[] = {
    {"checkIfUsernameExists", kCheckIfUsernameExists, check_if_username_exists, kit::rpc,
     "Whether a user name or e-mail address already belongs to a user of this connection.\n\n"
     ":param username: the user name or e-mail address\n"
     ":return: {\"userAlreadyExists\": bool, \"username\": username}"},
    {"registerLogin", kRegisterLogin, register_login, kit::rpc,
     "Register a new user with this connection (kept in memory while it lasts).\n\n"
     ":param sessionid: the session token\n"
     ":param username: the new user name\n"
     ":param password: the password\n"
     ":param first: first name\n"
     ":param middle: middle name\n"
     ":param last: last name\n"
     ":param email: e-mail address\n"
     ":param street: street address\n"
     ":param city: city\n"
     ":param country: country\n"
     ":return: on success {\"isUserRegistered\": True, \"email\", \"fullname\", \"username\",\n"
     "    \"user_id\"}; on failure {\"isUserRegistered\": False, \"email\", \"username\", \"error\",\n"
     "    \"status\"}"},
    {"registerLoginShort", kRegisterLoginShort, register_login_short, kit::rpc,
     "Register a new user with this connection from a user name, password and e-mail address.\n\n"
     ":param sessionid: the session token\n"
     ":param username: the new user name\n"
     ":param password: the password\n"
     ":param email: e-mail address\n"
     ":return: on success {\"isUserRegistered\": True, \"email\", \"username\"}; on failure\n"
     "    {\"isUserRegistered\": False, \"email\", \"username\", \"error\", \"status\"}"},
    {"getUserProfile", kGetUserProfile, get_user_profile, kit::rpc,
     "The record of the logged-in user of a session, without the password hash.\n\n"
     ":param sessionid: the session token\n"
     ":return: the user's record (username, email, first, middle, last, fullname, ...) with\n"
     "    \"functions\": []; when the session is not logged in {\"sessionid\", \"error\",\n"
     "    \"status\": \"Can't get profile\"}"},
    {"updateUserProfile", kUpdateUserProfile, update_user_profile, kit::rpc,
     "Change the record of the logged-in user of this connection's session.\n\n"
     ":param sessionid: the session token\n"
     ":param first: first name\n"
     ":param middle: middle name\n"
     ":param last: last name\n"
     ":param email: e-mail address\n"
     ":param street: street address\n"
     ":param city: city\n"
     ":param country: country\n"
     ":param zip: postal code\n"
     ":param line2: second address line\n"
     ":param sm_img: small picture\n"
     ":param lg_img: large picture\n"
     ":return: {\"status\": \"User profile updated successfully for <first>\"}; on failure\n"
     "    {\"sessionid\", \"error\", \"status\": \"User profile not updated for <first>\"}"},
};

void define(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }
// Registered as the piece "accounts", which the module's part order puts between "server" and
// "reset".
KIT_PIECE(members(), "accounts", define);

}  // namespace
}  // namespace pellacourt
