// The account RPCs over the connection's user store: name check, registration in two forms, and
// the profile of the logged-in user.
#include "pellacourt.hpp"

namespace pellacourt {
namespace {

py::object store_of(py::handle self) { return get_attr(self, "_user_store"); }
py::object session(py::handle self) { return get_attr(self, "Haldimer"); }

// The exception being handled, when it belongs to the Exception family (else rethrown).
#define CAUGHT(var) catch (...) { var = kit::caught_exception(); }

// The RPCs' full-name rule: the non-empty ones of first, middle and last joined by one blank
// (the empty text when all three are empty).
py::object full_name(py::handle first, py::handle middle, py::handle last) {
    py::list kept;
    for (py::handle p : {first, middle, last})
        if (length(p) > 0) kept.append(p);
    return steal(PyUnicode_Join(literal(" "), kept.ptr()));
}

// checkIfUsernameExists(self, username): taken as a user name or as an e-mail address.
py::object check_if_username_exists(kit::Call& c) {
    py::handle self = c[0], username = c[1];
    require_str(username, "username");
    py::object store = store_of(self);
    bool taken = truth(call_method(store, literal("username_exists"), {username})) ||
                 truth(call_method(store, literal("email_exists"), {username}));
    return map({{"userAlreadyExists", py::bool_(taken)}, {"username", username}});
}

// The pre-checks of both registrations, then the insert, which tests the name and the address
// again in the store's locked step (two registrations of one name: one wins, one is refused).
void register_user(py::handle self, py::handle username, py::handle password, py::handle email, py::handle first,
                   py::handle middle, py::handle last) {
    py::object store = store_of(self);
    if (truth(call_method(store, literal("username_exists"), {username})))
        kit::raise(PyExc_LookupError, "User already exists");
    if (truth(call_method(store, literal("email_exists"), {email})))
        kit::raise(PyExc_LookupError, "Email already registered");
    call_method(store, literal("insert_user"), {username, password, email, first, middle, last});
    call_method(session(self), literal("updateUsername"), {py::none(), username});
}

py::dict registration_failure(py::handle failure, py::handle email, py::handle username) {
    return map({{"isUserRegistered", Py_False},
                {"email", email},
                {"username", username},
                {"error", str_of(failure)},
                {"status", cat({literal("Unable to register user "), username})}});
}

// registerLogin(self, sessionid, username, password, first, middle, last, email, street, city,
// country): street, city and country are accepted and not stored.
py::object register_login(kit::Call& c) {
    static const char* const names[] = {"sessionid", "username", "password", "first", "middle",
                                        "last",      "email",    "street",   "city",  "country"};
    for (int i = 0; i < 10; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], username = c[2], password = c[3], first = c[4], middle = c[5], last = c[6],
               email = c[7];
    py::object failure;
    try {
        register_user(self, username, password, email, first, middle, last);
        py::object fullname = full_name(first, middle, last);
        return map({{"isUserRegistered", Py_True},
                    {"email", email},
                    {"fullname", fullname},
                    {"username", username},
                    {"user_id", username}});
    }
    CAUGHT(failure)
    print_exception(failure, "registerLogin");
    return registration_failure(failure, email, username);
}

// registerLoginShort(self, sessionid, username, password, email)
py::object register_login_short(kit::Call& c) {
    static const char* const names[] = {"sessionid", "username", "password", "email"};
    for (int i = 0; i < 4; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], username = c[2], password = c[3], email = c[4];
    py::object failure;
    try {
        py::str none("");
        register_user(self, username, password, email, none, none, none);
        return map({{"isUserRegistered", Py_True}, {"email", email}, {"username", username}});
    }
    CAUGHT(failure)
    print_exception(failure, "registerLoginShort");
    return registration_failure(failure, email, username);
}

py::dict no_user_profile(py::handle username) {
    return map({{"username", username}, {"functions", py::list()}});
}

// getUserProfile(self, sessionid): the logged-in user's record without its password hash.
py::object get_user_profile(kit::Call& c) {
    py::handle self = c[0], sessionid = c[1];
    require_str(sessionid, "sessionid");
    py::object failure;
    try {
        call_method(self, literal("startSessionIfNotStarted"), {sessionid});
        py::object s = session(self);
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        py::object username = call_method(s, literal("getCurrentUser"));
        if (username.is_none() || !truth(username)) return no_user_profile(username);
        py::object rec = call_method(store_of(self), literal("get_by_username_or_email"), {username});
        if (rec.is_none()) return no_user_profile(username);
        call_method(rec, literal("pop"), {literal("password"), py::none()});
        set_item(rec, literal("functions"), py::list());
        return rec;
    }
    CAUGHT(failure)
    print_exception(failure, "getUserProfile");
    return map({{"sessionid", sessionid}, {"error", str_of(failure)}, {"status", literal("Can't get profile")}});
}

// The stored user a session's user name stands for: the name itself when it is a user name, else
// the user whose address it is (a login by address records the address). A name that is neither
// comes back unchanged, for the store to refuse.
py::object stored_name(py::handle store, py::handle username) {
    if (!PyUnicode_CheckExact(username.ptr())) return borrow(username.ptr());
    if (truth(call_method(store, literal("username_exists"), {username}))) return borrow(username.ptr());
    py::object rec = call_method(store, literal("get_by_username_or_email"), {username});
    if (rec.is_none()) return borrow(username.ptr());
    py::object name = get(rec, literal("username"));
    return PyUnicode_CheckExact(name.ptr()) ? name : borrow(username.ptr());
}

// updateUserProfile(self, sessionid, first, middle, last, email, street, city, country, zip,
// line2, sm_img, lg_img)
py::object update_user_profile(kit::Call& c) {
    static const char* const names[] = {"sessionid", "first",   "middle", "last",  "email",  "street",
                                        "city",      "country", "zip",    "line2", "sm_img", "lg_img"};
    for (int i = 0; i < 12; ++i) require_str(c[i + 1], names[i]);
    py::handle self = c[0], sessionid = c[1], first = c[2];
    py::object failure;
    try {
        py::object s = session(self);
        if (!truth(call_method(s, literal("isLoggedIn")))) kit::raise(PyExc_ValueError, "User not logged in");
        py::object store = store_of(self);
        py::object username = stored_name(store, call_method(s, literal("getCurrentUser")));
        py::object fullname = full_name(c[2], c[3], c[4]);
        py::dict fields = map({{"first", c[2]},
                               {"middle", c[3]},
                               {"last", c[4]},
                               {"fullname", fullname},
                               {"email", c[5]},
                               {"street", c[6]},
                               {"city", c[7]},
                               {"country", c[8]},
                               {"zip", c[9]},
                               {"line2", c[10]},
                               {"sm_img", c[11]},
                               {"lg_img", c[12]}});
        call_star(get_attr(store, "update_profile"), py::make_tuple(username), fields);
        return map({{"status", cat({literal("User profile updated successfully for "), first})}});
    }
    CAUGHT(failure)
    print_exception(failure, "updateUserProfile");
    return map({{"sessionid", sessionid},
                {"error", str_of(failure)},
                {"status", cat({literal("User profile not updated for "), first})}});
}

#undef CAUGHT

}  // namespace

void account_methods(std::vector<Method>& out) {
    out.push_back({"checkIfUsernameExists", "self, username: str", check_if_username_exists, true,
                   "Whether a user name or e-mail address already belongs to a user of this connection.\n\n"
                   ":param username: the user name or e-mail address\n"
                   ":return: {\"userAlreadyExists\": bool, \"username\": username}"});
    out.push_back({"registerLogin",
                   "self, sessionid: str, username: str, password: str, first: str, middle: str, last: str, "
                   "email: str, street: str, city: str, country: str",
                   register_login, true,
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
                   "    \"status\"}"});
    out.push_back({"registerLoginShort", "self, sessionid: str, username: str, password: str, email: str",
                   register_login_short, true,
                   "Register a new user with this connection from a user name, password and e-mail address.\n\n"
                   ":param sessionid: the session token\n"
                   ":param username: the new user name\n"
                   ":param password: the password\n"
                   ":param email: e-mail address\n"
                   ":return: on success {\"isUserRegistered\": True, \"email\", \"username\"}; on failure\n"
                   "    {\"isUserRegistered\": False, \"email\", \"username\", \"error\", \"status\"}"});
    out.push_back({"getUserProfile", "self, sessionid: str", get_user_profile, true,
                   "The record of the logged-in user of a session, without the password hash.\n\n"
                   ":param sessionid: the session token\n"
                   ":return: the user's record (username, email, first, middle, last, fullname, ...) with\n"
                   "    \"functions\": []; when the session is not logged in {\"sessionid\", \"error\",\n"
                   "    \"status\": \"Can't get profile\"}"});
    out.push_back({"updateUserProfile",
                   "self, sessionid: str, first: str, middle: str, last: str, email: str, street: str, city: str, "
                   "country: str, zip: str, line2: str, sm_img: str, lg_img: str",
                   update_user_profile, true,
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
                   "    {\"sessionid\", \"error\", \"status\": \"User profile not updated for <first>\"}"});
}

}  // namespace pellacourt
