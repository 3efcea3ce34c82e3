// Module load, the helpers every operation shares, the schema-name rule, the pooled connection,
// and the storage's construction and checkout.
#include "store.hpp"

#include "args.hpp"
#include "member_kinds.hpp"
#include "members.hpp"
#include "module_home.hpp"

#include <string>

namespace store {
namespace {

// The wrapper's closed flag, under the private (name-mangled) form of the name, so that a raw
// connection's own `_closed` stays reachable through the wrapper like its other attributes.
const char* const kClosedFlag = "_PooledConnection__closed";

const char* const kMissingMsg =
    "MySQLSessionStorage requires the 'pondrel' package which is not installed.\n"
    "Install it with:  pip install 'corvane[mysql]'\n"
    "Or if you do not want MySQL, use InMemorySessionStorage instead:\n"
    "    from corvane.session.storage.memory import InMemorySessionStorage";

// The parameter list of a member that takes only the instance.
constexpr kit::Signature kSelf{"self"};

// The given type's name as the declared-type messages give it: the type's name slot (tp_name).
py::object type_label(py::handle value) {
    return steal(PyUnicode_FromFormat("%.200s", Py_TYPE(value.ptr())->tp_name));
}

[[noreturn]] void wrong_type(py::handle value, const char* name, const char* expected) {
    py::object label = type_label(value);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %U)", name, expected,
                 label.ptr());
    fail();
}

// ---- module-level functions ----

// _require_mysql(): both globals are read when it runs
py::object require_mysql(kit::Call&) {
    if (truth(global("_MYSQL_AVAILABLE"))) return py::none();
    py::object msg = global("_MYSQL_MISSING_MSG");
    PyErr_SetObject(PyExc_ImportError, msg.ptr());
    fail();
}

bool schema_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

constexpr kit::Signature kSanitizeSchema{"name"};
py::object sanitize_schema(kit::Call& c) {
    py::object name = kit::arg<kSanitizeSchema, "name">(c);
    kit::require_str(name, "name");
    Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
    int kind = PyUnicode_KIND(name.ptr());
    const void* data = PyUnicode_DATA(name.ptr());
    std::string kept;
    kept.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (schema_char(ch)) kept.push_back(static_cast<char>(ch));
    }
    if (kept.empty()) return py::str("quintora");
    if (static_cast<Py_ssize_t>(kept.size()) == n) return kit::borrow(name.ptr());
    return py::str(kept);
}

// ---- _PooledConnection ----

constexpr kit::Signature kPooledInit{"self, raw, pool"};
py::object pooled_init(kit::Call& c) {
    auto [self, raw, pool] = kit::args<kPooledInit, "self", "raw", "pool">(c);
    set_attr(self, literal("_raw"), raw);
    set_attr(self, literal("_pool"), pool);
    set_attr(self, literal(kClosedFlag), Py_False);
    return py::none();
}

// Everything the wrapper does not have itself is the raw connection's.
constexpr kit::Signature kPooledGetattr{"self, name"};
py::object pooled_getattr(kit::Call& c) {
    auto [self, name] = kit::args<kPooledGetattr, "self", "name">(c);
    // the generic lookup (type and instance dict) never comes back here
    PyObject* raw = PyObject_GenericGetAttr(self.ptr(), literal("_raw"));
    if (!raw) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        fail();
    }
    py::object owned = steal(raw);
    return get_attr(owned, name);
}

// raw.close(), ignoring an ordinary error of it
void close_quietly(py::handle raw) {
    py::object ignored;
    try {
        call_method(raw, literal("close"));
    } KIT_CAUGHT(ignored)
}

// Roll back, then give the raw connection back to the idle queue (or close it when the queue is
// full or the rollback failed). A second close does nothing: the raw connection must never be
// idle twice, or two later borrowers would share it.
py::object pooled_close(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    // the wrapper's own flag (never the raw connection's attribute of that name)
    PyObject* closed = PyObject_GenericGetAttr(self.ptr(), literal(kClosedFlag));
    if (!closed) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) fail();
        PyErr_Clear();
    } else if (truth(steal(closed))) {
        return py::none();
    }
    set_attr(self, literal(kClosedFlag), Py_True);
    py::object raw = get_attr(self, literal("_raw"));
    py::object failure;
    try {
        call_method(raw, literal("rollback"));
    } KIT_CAUGHT(failure)
    if (failure) {
        kit::Handling handling(failure);
        close_quietly(raw);
        return py::none();
    }
    py::object pool = get_attr(self, literal("_pool"));
    try {
        call_method(pool, literal("put_nowait"), {raw});
    } catch (py::error_already_set& e) {
        py::object full = get_attr(global("queue"), literal("Full"));
        if (!e.matches(full)) throw;
        kit::Handling handling(kit::exc_value(e));
        close_quietly(raw);
    }
    return py::none();
}

const kit::Member kPooledMembers[] = {
    {"__init__", kPooledInit, pooled_init},
    {"__getattr__", kPooledGetattr, pooled_getattr},
    {"close", kSelf, pooled_close},
};

void define_pooled_connection(py::module_& m) {
    kit::ClassBuilder cls(m, "_PooledConnection",
                          "Thin wrapper that returns the underlying connection to a pool on close().");
    kit::define_members(cls, kPooledMembers, this_module);
    m.attr("_PooledConnection") = cls.build(py::make_tuple());
}

// ---- MySQLSessionStorage: construction, schema, checkout ----

// An integer parameter: an int as it is, another number converted with int() (a fraction
// truncated toward zero); anything else refused.
py::object need_int(py::handle value, const char* name) {
    if (PyLong_Check(value.ptr())) return steal(PyNumber_Index(value.ptr()));
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    if (nb && (nb->nb_int || nb->nb_index)) return steal(PyNumber_Long(value.ptr()));
    wrong_type(value, name, "int");
}

constexpr kit::Signature kStorageInit{
    "self, db_config, use_schema_name='quintora', connector='mysqlconnector', pool_size=5"};
py::object storage_init(kit::Call& c) {
    auto [self, db_config, use_schema_name, connector, size] =
        kit::args<kStorageInit, "self", "db_config", "use_schema_name", "connector", "pool_size">(c);
    need_dict(db_config, "db_config");
    kit::require_str(use_schema_name, "use_schema_name");
    kit::require_str(connector, "connector");
    py::object pool_size = need_int(size, "pool_size");
    steal(PyObject_CallNoArgs(global("_require_mysql").ptr()));
    set_attr(self, literal("db_config"), db_config);
    py::object schema = steal(PyObject_CallOneArg(global("_sanitize_schema").ptr(), use_schema_name.ptr()));
    set_attr(self, literal("use_schema_name"), schema);
    set_attr(self, literal("connector"), connector);
    py::object queue_cls = get_attr(global("queue"), literal("Queue"));
    set_attr(self, literal("_pool"), steal(PyObject_CallOneArg(queue_cls.ptr(), pool_size.ptr())));
    return py::none();
}

py::object storage_schema(kit::Call& c) { return get_attr(kit::arg<kSelf, "self">(c), literal("use_schema_name")); }

// Oldest idle connection first, pinged before it is lent; a dead one is closed and dropped; an
// empty queue means a new connection, lent untested.
py::object storage_conn(kit::Call& c) {
    py::object self = kit::arg<kSelf, "self">(c);
    py::object raw;
    for (;;) {
        py::object pool = get_attr(self, literal("_pool"));
        try {
            raw = call_method(pool, literal("get_nowait"));
        } catch (py::error_already_set& e) {
            py::object empty = get_attr(global("queue"), literal("Empty"));
            if (!e.matches(empty)) throw;
            py::object connection = global("_Connection");
            py::object connector = get_attr(self, literal("connector"));
            py::object config = get_attr(self, literal("db_config"));
            raw = call_method(connection, literal("create"), {connector, config});
            break;
        }
        py::object failure;
        try {
            py::object ping = find_attr(raw, literal("ping"));
            if (ping) {
                static PyObject* const kw = kit::leak(py::make_tuple("reconnect", "attempts"));
                PyObject* args[3] = {Py_True, nullptr, nullptr};
                py::int_ one(1);
                args[1] = one.ptr();
                steal(PyObject_Vectorcall(ping.ptr(), args, 0, kw));
            }
        } KIT_CAUGHT(failure)
        if (!failure) break;
        kit::Handling handling(failure);
        close_quietly(raw);
        raw = py::object();
    }
    py::object pool = get_attr(self, literal("_pool"));
    PyObject* args[2] = {raw.ptr(), pool.ptr()};
    return steal(PyObject_Vectorcall(global("_PooledConnection").ptr(), args, 2, nullptr));
}

py::object storage_supports_user_management(kit::Call&) { return py::bool_(true); }

// The storage's own members, in class order; the areas' members (sessions, variables, users,
// profiles) come from their sources between them.
const kit::Member kStorageHead[] = {
    {"__init__", kStorageInit, storage_init, kit::plain,
     "Keeps the settings and makes the pool; connects nothing yet (a connection is opened when\n"
     "a call needs one and the pool has none idle).\n\n"
     ":param db_config: dict of connection settings, handed to pondrel for every new connection:\n"
     "    host, port, user, password, database, connect_timeout, read_timeout, write_timeout,\n"
     "    ping_interval (see pondrel.Connection.Connection.create)\n"
     ":param use_schema_name: the database that holds the session tables; characters other than\n"
     "    letters, digits, '_' and '-' are dropped (nothing left: 'quintora')\n"
     ":param connector: any text, passed unchanged to pondrel's Connection.create, which only\n"
     "    records it (a connection's `connector`); it selects nothing, every connection goes\n"
     "    through pondrel\n"
     ":param pool_size: how many idle connections are kept open for reuse; one given back beyond\n"
     "    that is closed (0 or less: all are kept). Connections in use are not counted"},
};
const kit::Member kStorageSchema{"_schema", kSelf, storage_schema};  // a read-only property
const kit::Member kStorageCheckout[] = {{"_conn", kSelf, storage_conn}};
const kit::Member kStorageUsers[] = {{"supports_user_management", kSelf, storage_supports_user_management, kit::plain,
                                      "True: the MySQL storage keeps users and profiles."}};

void define_storage(py::module_& m) {
    kit::ClassBuilder cls(m, kClassName, "MySQL storage of sessions, tokens, variables, users and profiles.");
    kit::define_members(cls, kStorageHead, this_module);
    kit::define_property(cls, kStorageSchema, this_module);
    kit::define_members(cls, kStorageCheckout, this_module);
    define_sessions(cls);
    define_variables(cls);
    kit::define_members(cls, kStorageUsers, this_module);
    define_users(cls);
    define_profiles(cls);
    m.attr(kClassName) = cls.build(py::make_tuple(m.attr("SessionStorageBackend")));
}

// The module's functions; _require_mysql is defined before the pooled connection class, and
// _sanitize_schema after it, as the module's names are ordered.
const kit::Member kRequireMysql[] = {{"_require_mysql", "", require_mysql}};
const kit::Member kSanitize[] = {
    {"_sanitize_schema", kSanitizeSchema, sanitize_schema, kit::plain,
     "Allow only alphanumeric chars, underscores, and hyphens (prevents SQL injection)."}};

}  // namespace

// ---- shared helpers ----



void need_dict(py::handle value, const char* name) {
    if (!PyDict_CheckExact(value.ptr())) wrong_type(value, name, "dict");
}

py::object dict_or_none(py::object value) { return kit::expect(std::move(value), &PyDict_Type); }

py::object text_result(py::object value) {
    if (PyUnicode_CheckExact(value.ptr())) return value;
    py::object label = type_label(value);
    PyErr_Format(PyExc_TypeError, "Expected %s, got %U", "str", label.ptr());
    fail();
}

py::object statement(py::handle self, const char* tmpl) {
    static const std::string marker = "{schema}";
    py::object schema = get_attr(self, literal("_schema"));
    py::object schema_text = PyUnicode_CheckExact(schema.ptr()) ? schema : str_of(schema);
    std::string t(tmpl);
    py::object out = steal(PyUnicode_FromStringAndSize("", 0));
    size_t from = 0;
    for (;;) {
        size_t at = t.find(marker, from);
        py::object literal_part = py::str(t.substr(from, at == std::string::npos ? std::string::npos : at - from));
        out = steal(PyUnicode_Concat(out.ptr(), literal_part.ptr()));
        if (at == std::string::npos) break;
        out = steal(PyUnicode_Concat(out.ptr(), schema_text.ptr()));
        from = at + marker.size();
    }
    return out;
}

py::object access(const char* op, std::initializer_list<py::handle> args,
                  std::initializer_list<std::pair<const char*, py::handle>> keywords) {
    py::object fn = get_attr(global("_Access"), op);
    PyObject* stack[12];
    size_t n = 0;
    for (py::handle a : args) stack[n++] = a.ptr();
    py::object kwnames;
    if (keywords.size()) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t i = 0;
        for (auto& kv : keywords) {
            PyTuple_SET_ITEM(kwnames.ptr(), i++, Py_NewRef(literal(kv.first)));
            stack[n++] = kv.second.ptr();
        }
    }
    return steal(PyObject_Vectorcall(fn.ptr(), stack, args.size(), kwnames ? kwnames.ptr() : nullptr));
}

std::pair<py::object, py::object> unpack2(py::handle pair) {
    if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2)
        return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(pair.ptr())->tp_name);
        }
        fail();
    }
    py::object iter = steal(it);
    py::object items[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(iter.ptr());
        if (!v) {
            if (PyErr_Occurred()) fail();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            fail();
        }
        items[i] = steal(v);
    }
    PyObject* extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        fail();
    }
    if (PyErr_Occurred()) fail();
    return {items[0], items[1]};
}

py::object records(py::handle pair) {
    auto [cols, rows] = unpack2(pair);
    py::object objects = access("iter_object", {cols, rows});
    return steal(PySequence_List(objects.ptr()));
}

py::object checkout(py::handle self) { return call_method(self, literal("_conn")); }

void close_conn(py::handle conn) { call_method(conn, literal("close")); }

bool non_empty_text(py::handle v) { return PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) > 0; }

}  // namespace store

namespace store {
namespace {

void init_module(py::module_& m) {
    this_module.set(m);
    m.doc() = "MySQL implementation of the session storage backend, over a pool of pondrel connections.";

    // 1. the standard library it works with, bound as the module's own names
    for (const char* name : {"datetime", "decimal", "json", "os", "queue", "re", "secrets", "logging", "codecs"})
        m.attr(name) = kit::import(name);
    py::module_ typing = kit::import("typing");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");

    // 2. the unpickler of legacy values
    try {
        m.attr("pickle") = kit::import("cPickle");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        m.attr("pickle") = kit::import("pickle");
    }

    // 3. the session-variable format, the base class, the logger
    m.attr("_JSON_PREFIX") = py::str("j:");
    define_codec(m);
    m.attr("SessionStorageBackend") = kit::import("corvane.session.storage.base").attr("SessionStorageBackend");
    m.attr("logger") = kit::get_logger(this_module.name());

    // 4. the MySQL access package, optional: only building a storage needs it
    try {
        py::object connection = kit::import_from("pondrel.Connection", "Connection");
        py::object access_cls = kit::import_from("pondrel.Access", "Access");
        m.attr("_Connection") = connection;
        m.attr("_Access") = access_cls;
        m.attr("_MYSQL_AVAILABLE") = py::bool_(true);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("_Connection") = py::none();
        m.attr("_Access") = py::none();
        m.attr("_MYSQL_AVAILABLE") = py::bool_(false);
    }

    // 5. the rest
    m.attr("_MYSQL_MISSING_MSG") = py::str(kMissingMsg);
    kit::define_functions(m, kRequireMysql, this_module);
    define_pooled_connection(m);
    kit::define_functions(m, kSanitize, this_module);
    define_storage(m);
}

}  // namespace
}  // namespace store

// The module's own entry point: an error while it loads (a broken access package, a missing base
// class module) ends the import with that very error, as a failing import in the module body
// would, rather than a wrapped "initialization failed".
extern "C" PYBIND11_EXPORT PyObject* PyInit_mysql() {
    static PyModuleDef def;
    return kit::module_entry("mysql", def, store::init_module);
}
