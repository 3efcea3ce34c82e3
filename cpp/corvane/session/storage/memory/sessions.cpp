// Sessions, one-time session tokens and session variables, in memory.
#include "memory.hpp"

namespace memory {
using namespace kit::pyops;

namespace {

// A private copy of a session variable: what the caller holds and what is kept never share
// mutable parts. An object that cannot be copied is kept as it is.
py::object copy_value(py::handle value) {
    if (value.is_none()) return py::none();
    try {
        return call_method(sys_module("copy"), literal("deepcopy"), {value});
    } catch (py::error_already_set& e) {
        if (!kit::is_exception(e)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}

// ---- tokens ----------------------------------------------------------------------------------

py::object generate_session_id(kit::Call& c) {
    py::handle self = c[0];
    // 32 bytes of the secure random source: 64 lower-case hexadecimal characters
    py::object token = call_method(sys_module("secrets"), literal("token_hex"));
    Locked lock(self);
    if (PySet_Add(state(self, "_tokens").ptr(), token.ptr()) < 0) fail();
    return token;
}

py::object consume_session_id(kit::Call& c) {
    py::handle self = c[0];
    check_text("session_id", c[1]);
    Locked lock(self);
    int r = PySet_Discard(state(self, "_tokens").ptr(), c[1].ptr());
    if (r < 0) fail();
    return py::bool_(r == 1);
}

// ---- sessions ----------------------------------------------------------------------------------

py::object start_session(kit::Call& c) {
    py::handle self = c[0], token = c[1], expiry = c[2], host = c[3], host_type = c[4], port = c[5];
    check_text("session_id", token);
    check_text("peer_host", host, true);
    check_text("peer_host_type", host_type, true);
    check_text("peer_port", port, true);
    py::object stamp = now();
    Locked lock(self);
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
        return str_of(get_item(rec, py::str("id")));
    }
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
    fresh["update_time"] = py::none();
    fresh["user_name"] = py::none();
    set_item(sessions, token, fresh);
    return str_of(id);
}

py::object get_session(kit::Call& c) {
    py::handle self = c[0];
    check_text("session_id", c[1]);
    Locked lock(self);
    py::object rec = get(state(self, "_sessions"), c[1]);
    if (rec.is_none()) return rec;
    return steal(PyDict_Copy(rec.ptr()));
}

// Sets the fields of the token's session and its update time; an unknown token changes nothing.
void update(py::handle self, py::handle token, std::initializer_list<std::pair<const char*, py::handle>> fields) {
    py::object stamp = now();
    Locked lock(self);
    py::object rec = get(state(self, "_sessions"), token);
    if (rec.is_none()) return;
    for (auto& [key, value] : fields) set_item(rec, py::str(key), value);
    set_item(rec, py::str("update_time"), stamp);
}

py::object update_expiry(kit::Call& c) {
    check_text("session_id", c[1]);
    update(c[0], c[1], {{"expiry_time", c[2]}});
    return py::none();
}

py::object update_username(kit::Call& c) {
    check_text("session_id", c[1]);
    check_text("username", c[2]);
    update(c[0], c[1], {{"user_name", c[2]}});
    return py::none();
}

py::object update_ip_address(kit::Call& c) {
    check_text("session_id", c[1]);
    check_text("host_type", c[2], true);
    check_text("host", c[3], true);
    check_text("port", c[4], true);
    update(c[0], c[1], {{"host_type", c[2]}, {"host", c[3]}, {"port", c[4]}});
    return py::none();
}

template <const char* Key, int Value>
py::object mark(kit::Call& c) {
    check_text("session_id", c[1]);
    py::int_ v(Value);
    update(c[0], c[1], {{Key, v}});
    return py::none();
}
constexpr char kLoggedIn[] = "is_loggedIn";
constexpr char kClosed[] = "is_closed";

// ---- variables ---------------------------------------------------------------------------------

py::object set_variable(kit::Call& c) {
    py::handle self = c[0];
    check_text("db_session_id", c[1]);
    check_text("key", c[2]);
    py::object kept = copy_value(c[3]);
    Locked lock(self);
    set_item(state(self, "_variables"), py::make_tuple(c[1], c[2]), kept);
    return py::none();
}

py::object get_variable(kit::Call& c) {
    py::handle self = c[0];
    check_text("db_session_id", c[1]);
    check_text("key", c[2]);
    py::object kept;
    {
        Locked lock(self);
        kept = get(state(self, "_variables"), py::make_tuple(c[1], c[2]));
    }
    // what is kept is replaced, never changed, so the copy can be made outside the lock
    return copy_value(kept);
}

}  // namespace

void define_sessions(kit::ClassBuilder& cls) {
    cls.method("generate_session_id", "self", generate_session_id, false,
               "Issue a new one-time session token: 64 lower-case hexadecimal characters.");
    cls.method("consume_session_id", "self, session_id", consume_session_id, false,
               "True exactly once per issued token; False for any other text.");
    cls.method("start_session", "self, session_id, expiry, peer_host, peer_host_type, peer_port", start_session,
               false, "Resume the session of the token, or create it; return its db session id as text.");
    cls.method("update_expiry", "self, session_id, expiry", update_expiry, false,
               "Set the session's expiry (None: no expiry).");
    cls.method("update_username", "self, session_id, username", update_username, false,
               "Record the session's user name.");
    cls.method("update_ip_address", "self, session_id, host_type, host, port", update_ip_address, false,
               "Replace the session's peer fields.");
    cls.method("mark_logged_in", "self, session_id", mark<kLoggedIn, 1>, false, "Set the session's login flag.");
    cls.method("mark_logged_out", "self, session_id", mark<kLoggedIn, 0>, false, "Clear the session's login flag.");
    cls.method("mark_opened", "self, session_id", mark<kClosed, 0>, false, "Mark the session open.");
    cls.method("mark_closed", "self, session_id", mark<kClosed, 1>, false, "Mark the session closed.");
    cls.method("get_session", "self, session_id", get_session, false,
               "A copy of the session record of the token, or None.");
    cls.method("set_variable", "self, db_session_id, key, value", set_variable, false,
               "Keep a copy of the value under the key for the session.");
    cls.method("get_variable", "self, db_session_id, key", get_variable, false,
               "A copy of the value kept under the key, or None.");
}

}  // namespace memory
