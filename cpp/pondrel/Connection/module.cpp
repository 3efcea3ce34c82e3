// pondrel.Connection: the raw connection (`Connection.create`) and the error class `Error`.
//
// A raw connection is an instance of the pybind11 class `Connection`. Its methods commit,
// roll back, close and ping; `_pondrel_handle()` answers a capsule holding the native session,
// which is how pondrel.Access reaches it through any object that forwards attributes.
#include "module_state.hpp"
#include "values.hpp"

#include <cmath>
#include <mutex>
#include <unordered_map>

namespace py = pybind11;
using namespace kit::pyops;
using pondrel::DbError;
using pondrel::Session;

namespace {

// Module state created at compile time and filled in by `set` when the module loads; its `name()`
// is what the Error class name is built from.
constinit kit::ModuleState this_module{"pondrel.Connection"};

// The pybind11 class wraps a shared pointer to the session, and `_pondrel_handle` hands that same
// pointer to `make_handle`. `connector` is stored only so it can be read back.
class Connection {
public:
    Connection(std::shared_ptr<Session> s, std::string connector)
        : session(std::move(s)), connector(std::move(connector)) {}
    std::shared_ptr<Session> session;
    std::string connector;
};

// Runs `work(session)` with the GIL released and the session's lock held; a failure of the
// server or client library becomes the module's Error.
template <class F>
void on_server(Session& s, F&& work) {
    // The error is moved out of the try block and raised only after the GIL is taken back, because
    // building a Python exception needs the GIL. Only DbError is caught here; any other exception
    // passes straight through.
    DbError err;
    bool failed = false;
    {
        // The GIL is released before waiting on `s.mu`. A thread blocked on the session lock
        // therefore never holds the GIL that the lock's current owner may need.
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(s.mu);
        try {
            work(s);
        } catch (DbError& e) {
            err = std::move(e);
            failed = true;
        }
    }
    // This runs after `nogil` is destroyed, so the GIL is held again when Error is raised.
    if (failed) pondrel::raise_error(err);
}

// db_config[key] as text; None (or absent) gives nothing.
std::optional<std::string> text_setting(py::handle cfg, const char* key) {
    py::object v = get(cfg, py::str(key));
    if (v.is_none()) return std::nullopt;
    // Bytes, numbers and other non-str values are rejected with TypeError instead of being
    // converted.
    if (!PyUnicode_Check(v.ptr()))
        kit::raise(PyExc_TypeError, std::string("db_config['") + key + "'] must be text, not " +
                                        std::string(py::str(type_name(v))));
    return v.cast<std::string>();
}

// Converts the same way Python's `float()` does, so ints, floats and objects with `__float__` are
// all accepted.
double seconds(py::handle v) { return steal(PyNumber_Float(v.ptr())).cast<double>(); }

// db_config[key] as whole seconds (a fraction rounded up), `fallback` when absent or None.
unsigned timeout_setting(py::handle cfg, const char* key, unsigned fallback) {
    py::object v = get(cfg, py::str(key));
    if (v.is_none()) return fallback;
    double t = seconds(v);
    // `!(t > 0)` also rejects NaN. The cap is 365 days in seconds, which keeps the value inside
    // `unsigned`. Examples: 0.2 becomes 1 second, 2.5 becomes 3, and 0 or -1 raises ValueError.
    if (!(t > 0) || !std::isfinite(t) || t > 31536000)
        kit::raise(PyExc_ValueError, std::string("db_config['") + key + "'] must be a positive number of seconds");
    return static_cast<unsigned>(std::ceil(t));
}

pondrel::Settings read_settings(py::handle cfg) {
    // A mapping is recognised only by having a `get` attribute, so any object with `get` passes
    // this check.
    if (!find_attr(cfg, "get"))
        kit::raise(PyExc_TypeError, "db_config must be a mapping, not " + std::string(py::str(type_name(cfg))));
    pondrel::Settings s;
    if (auto host = text_setting(cfg, "host")) s.host = *host;
    py::object port = get(cfg, py::str("port"));
    if (!port.is_none()) {
        // `int()` conversion truncates toward zero, so 3306.9 becomes 3306. The range check
        // applies after the conversion.
        long long p = steal(PyNumber_Long(port.ptr())).cast<long long>();
        if (p < 0 || p > 65535) kit::raise(PyExc_ValueError, "db_config['port'] must be a port number (0 to 65535)");
        s.port = static_cast<unsigned>(p);
    }
    s.user = text_setting(cfg, "user");
    s.password = text_setting(cfg, "password");
    s.database = text_setting(cfg, "database");
    // `db` is read only when `database` is absent or None, so `database` wins when both are given.
    if (!s.database) s.database = text_setting(cfg, "db");
    s.unix_socket = text_setting(cfg, "unix_socket");
    if (auto charset = text_setting(cfg, "charset")) {
        // The name is lower-cased with Python's `str.lower`, so 'UTF8MB4' is accepted and stored
        // as 'utf8mb4'.
        std::string c = py::str(call_method(py::str(*charset), literal("lower")));
        // Results are read as UTF-8: only UTF-8 character sets can be asked for.
        if (c != "utf8mb4" && c != "utf8" && c != "utf8mb3")
            kit::raise(PyExc_ValueError, "db_config['charset'] must be a UTF-8 character set (utf8mb4)");
        s.charset = c;
    }
    // The fallback is the field's current value, so an absent key keeps the default that Settings
    // already holds.
    s.connect_timeout = timeout_setting(cfg, "connect_timeout", s.connect_timeout);
    s.read_timeout = timeout_setting(cfg, "read_timeout", s.read_timeout);
    s.write_timeout = timeout_setting(cfg, "write_timeout", s.write_timeout);
    py::object interval = get(cfg, py::str("ping_interval"));
    if (!interval.is_none()) {
        double t = seconds(interval);
        // Unlike the timeouts, 0 is allowed here and the value stays fractional rather than being
        // rounded up; NaN fails `t >= 0`.
        if (!(t >= 0) || !std::isfinite(t))
            kit::raise(PyExc_ValueError, "db_config['ping_interval'] must be a number of seconds, 0 or more");
        s.ping_interval = t;
    }
    return s;
}

// The record of the server `s` names, one per address for the whole process, so that what one
// connection learns of a server (it stopped answering) holds for every connection to it. The
// records live as long as the process (a probe thread may still hold one at exit); beyond a
// few hundred addresses, those of answering servers that no connection uses are forgotten.
// Call with the GIL released.
std::shared_ptr<pondrel::Server> server_of(const pondrel::Settings& s) {
    // Both objects are allocated with new and never deleted, so no static destructor runs on them
    // at process exit.
    static auto* const mu = new std::mutex;
    static auto* const known = new std::unordered_map<std::string, std::shared_ptr<pondrel::Server>>;
    std::string where = pondrel::server_address(s);
    std::lock_guard<std::mutex> lock(*mu);
    // Pruning runs only once 256 addresses are known. `use_count() == 1` means only the map holds
    // the record. Records of servers marked as not answering are kept so their mark survives,
    // which means the map can stay above 256 when nothing qualifies.
    if (known->size() >= 256)
        std::erase_if(*known, [](const auto& entry) {
            return entry.second.use_count() == 1 && entry.second->answering();
        });
    // `operator[]` inserts an empty pointer for a new address, which is filled on the next line.
    // Connections with the same host:port, or the same socket path, share one record.
    auto& server = (*known)[where];
    if (!server) server = std::make_shared<pondrel::Server>(where);
    return server;
}

Connection create(py::object connector, py::object db_config) {
    // The settings and the connector text are read while the GIL is held, because both call into
    // Python.
    pondrel::Settings settings = read_settings(db_config);
    std::string name = py::str(connector);
    std::shared_ptr<Session> session;
    {
        py::gil_scoped_release nogil;
        // `server_of` may wait on its mutex, so it runs with the GIL released.
        auto server = server_of(settings);
        session = std::make_shared<Session>(std::move(settings), std::move(server));
    }
    // If connecting fails, Error is raised here and the new session is released without a
    // Connection ever being made.
    on_server(*session, [](Session& s) { s.connect(); });
    return Connection(std::move(session), std::move(name));
}

std::string describe(const Connection& c) {
    const pondrel::Settings& s = c.session->settings();
    std::string where = pondrel::server_address(s);
    std::string state = c.session->closed() ? "closed" : "open";
    return "<pondrel connection to " + where + (s.database ? "/" + *s.database : std::string()) + " (" + state + ")>";
}

}  // namespace

PYBIND11_MODULE(Connection, m) {
    // The state is set first, because `this_module.name()` is used just below.
    this_module.set(m);
    m.doc() = "Raw MySQL connections over MariaDB Connector/C.";
    // A nonzero return means the client library failed to start; the exception makes the import
    // fail.
    if (mysql_library_init(0, nullptr, nullptr)) throw std::runtime_error("the MariaDB client library failed to start");
    pondrel::init_values();

    // Yields "pondrel.Connection.Error", whose base class is Exception.
    std::string error_name = std::string(this_module.name()) + ".Error";
    py::object error = steal(PyErr_NewExceptionWithDoc(
        error_name.c_str(),
        "A failure reported by the database server or its client library. The text is the "
        "server's message (no bound value in it); `errno` and `sqlstate` carry its codes.",
        PyExc_Exception, nullptr));
    m.attr("Error") = error;

    // No constructor is defined, so calling `Connection()` from Python raises TypeError; `create`
    // is the only way to make one.
    py::class_<Connection>(m, "Connection",
                           "An open connection to a MySQL server (autocommit off).\n\n"
                           "Not made with Connection(): Connection.create(connector, db_config) opens one.\n"
                           "  connector  any text; kept as the connection's `connector` and used for\n"
                           "             nothing else (the MySQL session storage passes its own\n"
                           "             `connector` setting, 'mysqlconnector' unless given)\n"
                           "  db_config  a mapping: host ('127.0.0.1' when absent), port (3306), user,\n"
                           "             password, database (or db), unix_socket, charset (a UTF-8 one;\n"
                           "             'utf8mb4'), connect_timeout (10 seconds), read_timeout and\n"
                           "             write_timeout (30 seconds each), ping_interval (0.5 seconds);\n"
                           "             other keys are ignored\n"
                           "create() raises Error when it cannot connect. A connection is used by one\n"
                           "thread at a time; close() ends it.")
        .def_static("create", &create, py::arg("connector"), py::arg("db_config"),
                    "Opens a connection with the settings of db_config (host, port, user, password, "
                    "database or db, unix_socket, charset, connect_timeout: 10 seconds when absent, "
                    "read_timeout and write_timeout: 30 seconds each, ping_interval: 0.5 seconds). "
                    "Raises Error when it cannot connect. Once a round trip or a connect to a server "
                    "ran out of time, the round trips and connects of every connection to it fail at "
                    "once with Error until it answers again (asked at most once per ping_interval).")
        .def("commit", [](Connection& c) { on_server(*c.session, [](Session& s) { s.commit(); }); },
             "Commits the current transaction; raises Error when the server refuses.")
        .def("rollback", [](Connection& c) { on_server(*c.session, [](Session& s) { s.rollback(); }); },
             "Rolls the current transaction back; raises Error when the server refuses.")
        .def("close", [](Connection& c) { on_server(*c.session, [](Session& s) { s.close(); }); },
             "Closes the connection; closing it again does nothing.")
        .def(
            "ping",
            [](Connection& c, bool reconnect, long attempts) {
                // `reconnect` and `attempts` are captured by reference, which holds because the
                // lambda runs before `on_server` returns. With `attempts` of 0 or less, no
                // reconnect is tried and the last error is raised.
                on_server(*c.session, [&](Session& s) { s.ping(reconnect, attempts); });
            },
            py::arg("reconnect") = true, py::arg("attempts") = 1,
            "Returns when the connection is usable; otherwise reconnects (up to `attempts` times, "
            "when `reconnect` is true) and raises Error when it is still unusable.")
        .def_property_readonly("connector", [](const Connection& c) { return c.connector; },
                               "The connector text given to create(), as recorded.")
        .def("_pondrel_handle", [](const Connection& c) { return pondrel::make_handle(c.session); })
        .def("__repr__", &describe);
}
