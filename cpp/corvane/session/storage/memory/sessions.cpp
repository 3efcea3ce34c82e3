// Sessions, one-time session tokens and session variables, in memory.
#include "memory.hpp"

namespace memory {
using namespace kit::pyops;

namespace {

// A private copy of a session variable: what the caller holds and what is kept never share
// mutable parts. An object that cannot be copied is kept as it is.
py::object copy_value(py::handle value) {
    // None is kept and answered as None without calling deepcopy.
    if (value.is_none()) return py::none();
    try {
        return call_method(sys_module("copy"), literal("deepcopy"), {value});
    } catch (py::error_already_set& e) {
        // Only a Python exception makes the value be kept shared; any other error propagates.
        if (!kit::is_exception(e)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}

// ---- tokens ----------------------------------------------------------------------------------

py::object generate_session_id(kit::Call& c) {
    // The token is drawn before the lock is taken, so the lock guards only the insertion into
    // _tokens.
    auto self = kit::arg<backend::kSelf, "self">(c);
    // 32 bytes of the secure random source: 64 lower-case hexadecimal characters
    py::object token = call_method(sys_module("secrets"), literal("token_hex"));
    kit::Locked held(state(self, "_lock"));
    // PySet_Add answers -1 only on error; an already present token would simply stay in the set.
    if (PySet_Add(state(self, "_tokens").ptr(), token.ptr()) < 0) fail();
    return token;
}

// PySet_Discard answers 1 when it removed the token, 0 when absent, -1 on error; a second consume
// of one token therefore answers False.
py::object consume_session_id(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    kit::Locked held(state(self, "_lock"));
    int r = PySet_Discard(state(self, "_tokens").ptr(), session_id.ptr());
    if (r < 0) fail();
    return py::bool_(r == 1);
}

// ---- sessions ----------------------------------------------------------------------------------

py::object start_session(kit::Call& c) {
    // start_session_args yields peer_host before peer_host_type, so host and host_type are bound
    // in that order.
    auto [self, token, expiry, host, host_type, port] = backend::start_session_args(c);
    // Taken before the lock so now() does not run while _lock is held.
    py::object stamp = now();
    kit::Locked held(state(self, "_lock"));
    py::object sessions = state(self, "_sessions");
    py::object rec = get(sessions, token);
    if (!rec.is_none()) {
        // resume: new expiry and peer, open again; login flag and user name stay
        set_item(rec, py::str("expiry_time"), expiry);
        set_item(rec, py::str("host_type"), host_type);
        set_item(rec, py::str("host"), host);
        set_item(rec, py::str("port"), port);
        set_item(rec, py::str("is_closed"), py::int_(0));
        set_item(rec, py::str("update_time"), stamp);
        // The id is kept as an int and answered as text: id 3 gives "3".
        return str_of(get_item(rec, py::str("id")));
    }
    // Incremented while the lock is held, so two concurrent starts never get the same id: 0
    // becomes 1, then 2.
    py::object id = steal(PyNumber_Add(state(self, "_last_session_id").ptr(), py::int_(1).ptr()));
    set_attr(self, "_last_session_id", id);
    py::dict fresh;
    fresh["cookie_id"] = token;
    fresh["expiry_time"] = expiry;
    fresh["host"] = host;
    fresh["host_type"] = host_type;
    fresh["id"] = id;
    fresh["is_closed"] = 0;
    fresh["is_loggedIn"] = 0;
    fresh["port"] = port;
    // A new record has no update time until the first update or resume writes the stamp.
    fresh["update_time"] = py::none();
    fresh["user_name"] = py::none();
    // Records are keyed by token; the token is not taken from _tokens here.
    set_item(sessions, token, fresh);
    return str_of(id);
}

py::object get_session(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    kit::Locked held(state(self, "_lock"));
    py::object rec = get(state(self, "_sessions"), session_id);
    if (rec.is_none()) return rec;
    // PyDict_Copy makes a shallow copy: the caller may change fields of the copy without touching
    // the kept record, though field values are shared.
    return steal(PyDict_Copy(rec.ptr()));
}

// Sets the fields of the token's session and its update time; an unknown token changes nothing.
void update(py::handle self, py::handle token, std::initializer_list<std::pair<const char*, py::handle>> fields) {
    // The stamp is taken before the lock, as in start_session.
    py::object stamp = now();
    kit::Locked held(state(self, "_lock"));
    py::object rec = get(state(self, "_sessions"), token);
    // An unknown token leaves everything unchanged and raises nothing.
    if (rec.is_none()) return;
    for (auto& [key, value] : fields) set_item(rec, py::str(key), value);
    set_item(rec, py::str("update_time"), stamp);
}

py::object update_expiry(kit::Call& c) {
    auto [self, session_id, expiry] = backend::update_expiry_args(c);
    update(self, session_id, {{"expiry_time", expiry}});
    return py::none();
}

py::object update_username(kit::Call& c) {
    auto [self, session_id, username] = backend::update_username_args(c);
    update(self, session_id, {{"user_name", username}});
    return py::none();
}

py::object update_ip_address(kit::Call& c) {
    auto [self, session_id, host_type, host, port] = backend::update_ip_address_args(c);
    update(self, session_id, {{"host_type", host_type}, {"host", host}, {"port", port}});
    return py::none();
}

// Key must be a char array with static storage, hence kLoggedIn and kClosed below; mark<kClosed,
// 1> sets is_closed to 1 and stamps update_time.
template <const char* Key, int Value>
py::object mark(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    py::int_ v(Value);
    update(self, session_id, {{Key, v}});
    return py::none();
}
constexpr char kLoggedIn[] = "is_loggedIn";
constexpr char kClosed[] = "is_closed";

// ---- variables ---------------------------------------------------------------------------------

py::object set_variable(kit::Call& c) {
    auto [self, db_session_id, key, value] = backend::set_variable_args(c);
    // Copied before the lock is taken, so a slow deepcopy never holds up other callers.
    py::object kept = copy_value(value);
    kit::Locked held(state(self, "_lock"));
    // The key tuple (db_session_id, key) replaces any earlier value under the same pair.
    set_item(state(self, "_variables"), py::make_tuple(db_session_id, key), kept);
    return py::none();
}

py::object get_variable(kit::Call& c) {
    auto [self, db_session_id, key] = backend::get_variable_args(c);
    py::object kept;
    {
        kit::Locked held(state(self, "_lock"));
        // A missing pair gives None, which copy_value answers without copying.
        kept = get(state(self, "_variables"), py::make_tuple(db_session_id, key));
    }
    // what is kept is replaced, never changed, so the copy can be made outside the lock
    return copy_value(kept);
}

// The same names and parameter lists as the base class, with the memory handlers in place of
// not_implemented.
const kit::Member kMembers[] = {
    {"generate_session_id", backend::kSelf, generate_session_id, kit::plain,
     "Issue a new one-time session token: 64 lower-case hexadecimal characters."},
    {"consume_session_id", backend::kSession, consume_session_id, kit::plain,
     "True exactly once per issued token; False for any other text."},
    {"start_session", backend::kStartSession, start_session, kit::plain,
     "Resume the session of the token, or create it; return its db session id as text."},
    {"update_expiry", backend::kUpdateExpiry, update_expiry, kit::plain, "Set the session's expiry (None: no expiry)."},
    {"update_username", backend::kUpdateUsername, update_username, kit::plain, "Record the session's user name."},
    {"update_ip_address", backend::kUpdateIpAddress, update_ip_address, kit::plain,
     "Replace the session's peer fields."},
    {"mark_logged_in", backend::kSession, mark<kLoggedIn, 1>, kit::plain, "Set the session's login flag."},
    {"mark_logged_out", backend::kSession, mark<kLoggedIn, 0>, kit::plain, "Clear the session's login flag."},
    {"mark_opened", backend::kSession, mark<kClosed, 0>, kit::plain, "Mark the session open."},
    {"mark_closed", backend::kSession, mark<kClosed, 1>, kit::plain, "Mark the session closed."},
    {"get_session", backend::kSession, get_session, kit::plain, "A copy of the session record of the token, or None."},
    {"set_variable", backend::kSetVariable, set_variable, kit::plain,
     "Keep a copy of the value under the key for the session."},
    {"get_variable", backend::kGetVariable, get_variable, kit::plain,
     "A copy of the value kept under the key, or None."},
};

}  // namespace

// A span over the static array; it stays valid for the whole program.
std::span<const kit::Member> session_members() { return kMembers; }

}  // namespace memory
