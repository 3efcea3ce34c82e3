// One-time session tokens (`new_session_ids`) and session rows (`session_state`).
#include "store.hpp"

namespace store {
namespace {

const char* const kInsertToken = "INSERT INTO `{schema}`.new_session_ids(`new_session_id`) VALUES(%s)";
const char* const kDeleteToken = "DELETE FROM `{schema}`.new_session_ids WHERE `new_session_id`=%s";
const char* const kSelectSession =
    "SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,`update_time`,"
    "`user_name` FROM `{schema}`.session_state";
const char* const kResumeSession =
    "UPDATE `{schema}`.session_state SET expiry_time=%s, host_type=%s, host=%s, port=%s, is_closed=0, "
    "update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kInsertSession =
    "INSERT INTO `{schema}`.session_state(`cookie_id`,`expiry_time`,`host`,`host_type`,`is_closed`,`is_loggedIn`,"
    "`port`,`update_time`,`user_name`) VALUES(%s,%s,%s,%s,%s,%s,%s,%s,%s)";
const char* const kUpdateExpiry =
    "UPDATE `{schema}`.session_state SET expiry_time=%s, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kUpdateUsername =
    "UPDATE `{schema}`.session_state SET user_name=%s, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kUpdateAddress =
    "UPDATE `{schema}`.session_state SET host_type=%s, host=%s, port=%s, update_time=CURRENT_TIMESTAMP WHERE "
    "cookie_id=%s";
const char* const kMarkLoggedIn =
    "UPDATE `{schema}`.session_state SET is_loggedIn=1, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kMarkLoggedOut =
    "UPDATE `{schema}`.session_state SET is_loggedIn=0, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kMarkOpened =
    "UPDATE `{schema}`.session_state SET is_closed=0, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
const char* const kMarkClosed =
    "UPDATE `{schema}`.session_state SET is_closed=1, update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";

// The session records of a token (every row holding it, in the server's order).
py::object session_records(py::handle self, py::handle conn, py::handle session_id) {
    py::object stmt = statement(self, kSelectSession);
    py::int_ chunk(0);
    return records(access("search", {conn, stmt, chunk}, {{"cookie_id", session_id}}));
}

py::object generate_session_id(kit::Call& c) {
    py::handle self = c[0];
    py::object token = call_method(global("secrets"), literal("token_hex"));
    return text_result(with_conn(self, [&](py::handle conn) {
        access("insert_one", {conn, statement(self, kInsertToken), tuple_of({token})});
        call_method(conn, literal("commit"));
        return token;
    }));
}

py::object consume_session_id(kit::Call& c) {
    py::handle self = c[0];
    py::handle session_id = c[1];
    need_str(session_id, "session_id");
    if (PyUnicode_GET_LENGTH(session_id.ptr()) != 64) return py::bool_(false);
    return with_conn(self, [&](py::handle conn) -> py::object {
        try {
            py::object count = access("update_one", {conn, statement(self, kDeleteToken), tuple_of({session_id})});
            call_method(conn, literal("commit"));
            return py::bool_(truth(count));
        } catch (py::error_already_set& e) {
            if (!kit::is_exception(e)) throw;
            py::object exc = kit::exc_value(e);
            kit::Handling handling(exc);
            call_method(global("logger"), literal("warning"), {literal("Could not consume session token: %s"), exc});
            call_method(conn, literal("rollback"));
            return py::bool_(false);
        }
    });
}

py::object start_session(kit::Call& c) {
    py::handle self = c[0];
    py::handle session_id = c[1], expiry = c[2], host = c[3], host_type = c[4], port = c[5];
    need_str(session_id, "session_id");
    need_str_or_none(host, "peer_host");
    need_str_or_none(host_type, "peer_host_type");
    need_str_or_none(port, "peer_port");
    return text_result(with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = session_records(self, conn, session_id);
        if (length(found) > 0) {
            py::object id = get_item(get_item(found, py::int_(0)), literal("id"));
            access("update_one", {conn, statement(self, kResumeSession),
                                  tuple_of({expiry, host_type, host, port, session_id})});
            call_method(conn, literal("commit"));
            return str_of(id);
        }
        py::int_ zero(0);
        py::object id = access("insert_one", {conn, statement(self, kInsertSession),
                                              tuple_of({session_id, expiry, host, host_type, zero, zero, port,
                                                        Py_None, Py_None})});
        call_method(conn, literal("commit"));
        return str_of(id);
    }));
}

py::object get_session(kit::Call& c) {
    py::handle self = c[0];
    py::handle session_id = c[1];
    need_str(session_id, "session_id");
    py::object record = with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = session_records(self, conn, session_id);
        if (length(found) == 0) return py::none();
        return get_item(found, py::int_(0));
    });
    return dict_or_none(record);
}

// The seven one-statement updates: (statement, parameters) and a commit.
py::object run_update(py::handle self, const char* tmpl, py::object params) {
    with_conn(self, [&](py::handle conn) {
        access("update_one", {conn, statement(self, tmpl), params});
        call_method(conn, literal("commit"));
        return py::none();
    });
    return py::none();
}

py::object update_expiry(kit::Call& c) {
    need_str(c[1], "session_id");
    return run_update(c[0], kUpdateExpiry, tuple_of({c[2], c[1]}));
}

py::object update_username(kit::Call& c) {
    need_str(c[1], "session_id");
    need_str(c[2], "username");
    return run_update(c[0], kUpdateUsername, tuple_of({c[2], c[1]}));
}

py::object update_ip_address(kit::Call& c) {
    need_str(c[1], "session_id");
    need_str_or_none(c[2], "host_type");
    need_str_or_none(c[3], "host");
    need_str_or_none(c[4], "port");
    return run_update(c[0], kUpdateAddress, tuple_of({c[2], c[3], c[4], c[1]}));
}

template <const char* const* Stmt>
py::object mark(kit::Call& c) {
    need_str(c[1], "session_id");
    return run_update(c[0], *Stmt, tuple_of({c[1]}));
}

}  // namespace

void define_sessions(kit::ClassBuilder& cls) {
    cls.method("generate_session_id", "self", generate_session_id, false,
               "Issue a new one-time session token (64 characters), recorded as unused in new_session_ids.\n\n"
               ":return: the token");
    cls.method("consume_session_id", "self, session_id", consume_session_id, false,
               "Consume an issued, unused token.\n\n"
               ":return: True exactly once per issued token, else False");
    cls.method("start_session", "self, session_id, expiry, peer_host, peer_host_type, peer_port", start_session,
               false,
               "Resume the session row of the token (new expiry and peer, opened) or create it.\n\n"
               ":param session_id: the token\n"
               ":param expiry: the expiry time, or None for none\n"
               ":param peer_host: the peer's address\n"
               ":param peer_host_type: the peer's address family\n"
               ":param peer_port: the peer's port\n"
               ":return: the session row's id as text");
    cls.method("update_expiry", "self, session_id, expiry", update_expiry, false,
               "Set the session's expiry (None: no expiry); an unknown token changes nothing.");
    cls.method("update_username", "self, session_id, username", update_username, false,
               "Record the session's user name; an unknown token changes nothing.");
    cls.method("update_ip_address", "self, session_id, host_type, host, port", update_ip_address, false,
               "Replace the session's peer fields; an unknown token changes nothing.");
    cls.method("mark_logged_in", "self, session_id", mark<&kMarkLoggedIn>, false,
               "Set the session's login flag; an unknown token changes nothing.");
    cls.method("mark_logged_out", "self, session_id", mark<&kMarkLoggedOut>, false,
               "Clear the session's login flag; an unknown token changes nothing.");
    cls.method("mark_opened", "self, session_id", mark<&kMarkOpened>, false,
               "Mark the session open; an unknown token changes nothing.");
    cls.method("mark_closed", "self, session_id", mark<&kMarkClosed>, false,
               "Mark the session closed; an unknown token changes nothing.");
    cls.method("get_session", "self, session_id", get_session, false,
               "The session record of the token.\n\n"
               ":return: a dict of the session row's fields, or None for an unknown token");
}

}  // namespace store
