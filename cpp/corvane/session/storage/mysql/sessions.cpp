// One-time session tokens (`new_session_ids`) and session rows (`session_state`).
#include "store.hpp"

namespace store {
namespace {

// The "{schema}" mark is replaced by the storage's `_schema` when `statement()` runs, and each %s
// is filled from the parameter tuple given to the access call. A row in new_session_ids stands for
// an issued token that has not been used yet.
const char* const kInsertToken = "INSERT INTO `{schema}`.new_session_ids(`new_session_id`) VALUES(%s)";
// `consume_session_id` relies on the changed-row count of this delete. A token that is present
// gives 1. A token that was used before, or never issued, gives 0.
const char* const kDeleteToken = "DELETE FROM `{schema}`.new_session_ids WHERE `new_session_id`=%s";
const char* const kSelectSession =
    "SELECT `cookie_id`,`expiry_time`,`host`,`host_type`,`id`,`is_closed`,`is_loggedIn`,`port`,`update_time`,"
    "`user_name` FROM `{schema}`.session_state";
// The parameter order is expiry, host_type, host, port, cookie_id, and the tuple built in
// `start_session` must follow it. Resuming reopens the row (is_closed=0) but leaves is_loggedIn
// and user_name as they were.
const char* const kResumeSession =
    "UPDATE `{schema}`.session_state SET expiry_time=%s, host_type=%s, host=%s, port=%s, is_closed=0, "
    "update_time=CURRENT_TIMESTAMP WHERE cookie_id=%s";
// Here host comes before host_type, which is the reverse of `kResumeSession`. `start_session`
// passes 0 for both flags and None for update_time and user_name.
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
    // The cookie_id match is passed to `_Access.search` as a keyword filter. `records()` turns the
    // `(cols, rows)` pair it answers into a list of per-row objects, which callers index by column
    // name.
    return records(access("search", {conn, stmt, chunk}, {{"cookie_id", session_id}}));
}

py::object generate_session_id(kit::Call& c) {
    auto self = kit::arg<backend::kSelf, "self">(c);
    // `secrets.token_hex()` with no size argument returns 32 random bytes as 64 hex characters.
    // `consume_session_id` tests for exactly that length.
    py::object token = call_method(global("secrets"), literal("token_hex"));
    return text_result(with_conn(self, [&](py::handle conn) {
        access("insert_one", {conn, statement(self, kInsertToken), tuple_of({token})});
        // The token is returned only after the commit. A failing insert or commit propagates out
        // of `with_conn`, which still closes the connection, so no token is handed out.
        call_method(conn, literal("commit"));
        return token;
    }));
}

py::object consume_session_id(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    // A text of any other length answers False before a connection is taken.
    if (PyUnicode_GET_LENGTH(session_id.ptr()) != 64) return py::bool_(false);
    return with_conn(self, [&](py::handle conn) -> py::object {
        try {
            py::object count = access("update_one", {conn, statement(self, kDeleteToken), tuple_of({session_id})});
            call_method(conn, literal("commit"));
            // A second call with the same token finds no row, gets a count of 0 and so answers
            // False.
            return py::bool_(truth(count));
        } catch (py::error_already_set& e) {
            // Only `Exception` subclasses are logged, rolled back and answered with False;
            // anything else leaves unchanged.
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
    auto [self, session_id, expiry, host, host_type, port] = backend::start_session_args(c);
    return text_result(with_conn(self, [&](py::handle conn) -> py::object {
        // If several rows hold the token, only the first record is used.
        py::object found = session_records(self, conn, session_id);
        if (length(found) > 0) {
            py::object id = get_item(get_item(found, py::int_(0)), literal("id"));
            access("update_one", {conn, statement(self, kResumeSession),
                                  tuple_of({expiry, host_type, host, port, session_id})});
            call_method(conn, literal("commit"));
            // The existing row's id is returned, so resuming never creates a second row.
            return str_of(id);
        }
        py::int_ zero(0);
        // `insert_one`'s answer is taken as the new row's id. `str_of` makes it text, and
        // `text_result` then requires exactly str.
        py::object id = access("insert_one", {conn, statement(self, kInsertSession),
                                              tuple_of({session_id, expiry, host, host_type, zero, zero, port,
                                                        Py_None, Py_None})});
        call_method(conn, literal("commit"));
        return str_of(id);
    }));
}

py::object get_session(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    py::object record = with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = session_records(self, conn, session_id);
        // An unknown token gives None, which `dict_or_none` lets through. A found record must be a
        // dict, or TypeError is raised.
        if (length(found) == 0) return py::none();
        return get_item(found, py::int_(0));
    });
    return dict_or_none(record);
}

py::object update_expiry(kit::Call& c) {
    auto [self, session_id, expiry] = backend::update_expiry_args(c);
    // The changed-row count from `run_update` is dropped, so an unknown token changes nothing and
    // raises nothing.
    run_update(self, kUpdateExpiry, tuple_of({expiry, session_id}));
    return py::none();
}

py::object update_username(kit::Call& c) {
    auto [self, session_id, username] = backend::update_username_args(c);
    run_update(self, kUpdateUsername, tuple_of({username, session_id}));
    return py::none();
}

py::object update_ip_address(kit::Call& c) {
    auto [self, session_id, host_type, host, port] = backend::update_ip_address_args(c);
    run_update(self, kUpdateAddress, tuple_of({host_type, host, port, session_id}));
    return py::none();
}

// The template parameter is the address of a statement constant, not its text. A pointer with
// static storage can be a template argument, so each `kMark*` statement gets its own registered
// function.
template <const char* const* Stmt>
py::object mark(kit::Call& c) {
    auto [self, session_id] = backend::session_args(c);
    run_update(self, *Stmt, tuple_of({session_id}));
    return py::none();
}

// Each entry holds the Python name, the argument signature from backend, the C++ function, the
// call style and the docstring. `define_sessions` registers every entry on the storage class.
const kit::Member kMembers[] = {
    {"generate_session_id", backend::kSelf, generate_session_id, kit::plain,
     "Issue a new one-time session token (64 characters), recorded as unused in new_session_ids.\n\n"
     ":return: the token"},
    {"consume_session_id", backend::kSession, consume_session_id, kit::plain,
     "Consume an issued, unused token.\n\n"
     ":return: True exactly once per issued token, else False"},
    {"start_session", backend::kStartSession, start_session, kit::plain,
     "Resume the session row of the token (new expiry and peer, opened) or create it.\n\n"
     ":param session_id: the token\n"
     ":param expiry: the expiry time, or None for none\n"
     ":param peer_host: the peer's address\n"
     ":param peer_host_type: the peer's address family\n"
     ":param peer_port: the peer's port\n"
     ":return: the session row's id as text"},
    {"update_expiry", backend::kUpdateExpiry, update_expiry, kit::plain,
     "Set the session's expiry (None: no expiry); an unknown token changes nothing."},
    {"update_username", backend::kUpdateUsername, update_username, kit::plain,
     "Record the session's user name; an unknown token changes nothing."},
    {"update_ip_address", backend::kUpdateIpAddress, update_ip_address, kit::plain,
     "Replace the session's peer fields; an unknown token changes nothing."},
    {"mark_logged_in", backend::kSession, mark<&kMarkLoggedIn>, kit::plain,
     "Set the session's login flag; an unknown token changes nothing."},
    {"mark_logged_out", backend::kSession, mark<&kMarkLoggedOut>, kit::plain,
     "Clear the session's login flag; an unknown token changes nothing."},
    {"mark_opened", backend::kSession, mark<&kMarkOpened>, kit::plain,
     "Mark the session open; an unknown token changes nothing."},
    {"mark_closed", backend::kSession, mark<&kMarkClosed>, kit::plain,
     "Mark the session closed; an unknown token changes nothing."},
    {"get_session", backend::kSession, get_session, kit::plain,
     "The session record of the token.\n\n"
     ":return: a dict of the session row's fields, or None for an unknown token"},
};

}  // namespace

// `self._conn()`, the statement, a commit, and the connection closed.
py::object run_update(py::handle self, const char* tmpl, py::handle params) {
    // If `update_one` raises, the commit is skipped and `with_conn` still closes the connection.
    // Otherwise the answer is whatever count `_Access.update_one` returned.
    return with_conn(self, [&](py::handle conn) {
        py::object changed = access("update_one", {conn, statement(self, tmpl), params});
        call_method(conn, literal("commit"));
        return changed;
    });
}

void define_sessions(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }

}  // namespace store
