// Session variables (`session_variable_blob`): the "j:" JSON format, the gated reading of legacy
// base64-pickle values and their migration.
#include "store.hpp"

namespace store {
namespace {

// This is only a presence test: `session_state_id` and `key` come as keyword filters of the
// search.
const char* const kExists = "SELECT `id` FROM `{schema}`.session_variable_blob";
// The parameter order is Value, session_state_id, Key, and it must match the update tuple in
// `set_variable`.
const char* const kUpdate =
    "UPDATE `{schema}`.session_variable_blob SET Value=%s, update_time=CURRENT_TIMESTAMP WHERE session_state_id=%s "
    "AND `Key`=%s";
// The parameter order is Key, Value, session_state_id, and it must match the insert tuple in
// `set_variable`.
const char* const kInsert =
    "INSERT INTO `{schema}`.session_variable_blob(`Key`, Value, session_state_id, update_time, is_expired) "
    "VALUES(%s, %s, %s, CURRENT_TIMESTAMP, 0)";
const char* const kRead =
    "SELECT `id`,`is_expired`,`key`,`session_state_id`,`update_time`,`value` FROM `{schema}`.session_variable_blob";
// The migration reads every row of the table without a filter.
const char* const kMigrationRead = "SELECT `id`,`value` FROM `{schema}`.session_variable_blob";
const char* const kMigrationUpdate = "UPDATE `{schema}`.session_variable_blob SET Value=%s WHERE id=%s";

const char* const kRefusal =
    "Refusing to unpickle legacy session variable. Run the migration (corvane-setup migrate-sessions) or set "
    "CORVANE_ALLOW_PICKLE_SESSIONS=1 temporarily to allow legacy reads.";

// Only bytes and bytearray count; other buffer types such as memoryview do not.
bool is_bytes_like(py::handle v) { return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()); }

// _json_default(obj): what the JSON encoder cannot write by itself
constexpr kit::Signature kJsonDefault{"obj"};
py::object json_default(kit::Call& c) {
    auto obj = kit::arg<kJsonDefault, "obj">(c);
    // Any object with an `isoformat` attribute, such as a date, datetime or time, is written as
    // the text that the call returns.
    if (py::object isoformat = find_attr(obj, literal("isoformat"))) return steal(PyObject_CallNoArgs(isoformat.ptr()));
    py::object decimal_cls = get_attr(global("decimal"), literal("Decimal"));
    // A Decimal becomes a float, so Decimal("1.10") is stored as 1.1.
    if (is_instance(obj, decimal_cls)) return steal(PyNumber_Float(obj.ptr()));
    if (is_bytes_like(obj)) {
        py::object data = steal(PyBytes_FromObject(obj.ptr()));
        // The base64 codec adds a trailing newline, so b"hi" is stored as "aGk=\n". Reading it
        // back gives that text, not the bytes.
        py::object encoded = call_method(global("codecs"), literal("encode"), {data, literal("base64")});
        return call_method(encoded, literal("decode"));
    }
    py::object name = type_name(obj);
    py::object msg = text({literal("Session variable of type "), name, literal(" is not JSON serializable")});
    PyErr_SetObject(PyExc_TypeError, msg.ptr());
    fail();
}

// "j:" + json.dumps(value, default=_json_default)
py::object encode_value(py::handle value) {
    // The keyword-names tuple is built once and leaked, so it lives as long as the process. It is
    // shared by every call.
    static PyObject* const kw = kit::leak(py::make_tuple("default"));
    py::object dumps = get_attr(global("json"), literal("dumps"));
    py::object hook = global("_json_default");
    PyObject* args[2] = {value.ptr(), hook.ptr()};
    // There is one positional argument, the value, and the hook is passed as the keyword
    // `default`.
    py::object json_text = steal(PyObject_Vectorcall(dumps.ptr(), args, 1, kw));
    return steal(PyNumber_Add(global("_JSON_PREFIX").ptr(), json_text.ptr()));
}

// bytes and byte arrays are read as UTF-8 text; anything else as it is
py::object as_text(py::handle raw) {
    if (is_bytes_like(raw)) return call_method(raw, literal("decode"), {literal("utf8")});
    return borrow(raw.ptr());
}

bool has_json_prefix(py::handle text) {
    return truth(call_method(text, literal("startswith"), {global("_JSON_PREFIX")}));
}

// pickle.loads(codecs.decode(text.encode("utf-8"), "base64"))
py::object unpickle_legacy(py::handle text) {
    py::object data = call_method(text, literal("encode"), {literal("utf-8")});
    py::object decoded = call_method(global("codecs"), literal("decode"), {data, literal("base64")});
    return call_method(global("pickle"), literal("loads"), {decoded});
}

constexpr kit::Signature kDecode{"raw"};
py::object decode_variable(kit::Call& c) {
    // Bytes are decoded as UTF-8 first, so a prefix test and a slice work on bytes and text alike.
    py::object raw = as_text(kit::arg<kDecode, "raw">(c));
    if (has_json_prefix(raw)) {
        // The prefix length is read from the global now, so a replaced prefix is skipped
        // correctly.
        Py_ssize_t skip = length(global("_JSON_PREFIX"));
        py::object rest = steal(PySequence_GetSlice(raw.ptr(), skip, PY_SSIZE_T_MAX));
        return call_method(global("json"), literal("loads"), {rest});
    }
    // Pickle reading is allowed only when the variable is exactly the text "1". An unset variable
    // gives None, and values such as "true" or "01" are refused.
    py::object gate = call_method(global("os"), literal("getenv"), {literal("CORVANE_ALLOW_PICKLE_SESSIONS")});
    if (PyUnicode_Check(gate.ptr()) && PyUnicode_CompareWithASCIIString(gate.ptr(), "1") == 0)
        return unpickle_legacy(raw);
    kit::raise(PyExc_ValueError, kRefusal);
}

py::object search_variable(py::handle self, py::handle conn, const char* tmpl, py::handle db_session_id,
                           py::handle key) {
    py::int_ chunk(0);
    return records(access("search", {conn, statement(self, tmpl), chunk},
                          {{"session_state_id", db_session_id}, {"key", key}}));
}

py::object set_variable(kit::Call& c) {
    auto [self, db_session_id, key, value] = backend::set_variable_args(c);
    // encoded first: a value the format refuses takes no connection
    py::object stored = encode_value(value);
    with_conn(self, [&](py::handle conn) {
        py::object found = search_variable(self, conn, kExists, db_session_id, key);
        if (length(found) > 0)
            access("update_one", {conn, statement(self, kUpdate), tuple_of({stored, db_session_id, key})});
        else
            access("insert_one", {conn, statement(self, kInsert), tuple_of({key, stored, db_session_id})});
        call_method(conn, literal("commit"));
        return py::none();
    });
    return py::none();
}

py::object get_variable(kit::Call& c) {
    auto [self, db_session_id, key] = backend::get_variable_args(c);
    return with_conn(self, [&](py::handle conn) -> py::object {
        py::object found = search_variable(self, conn, kRead, db_session_id, key);
        if (length(found) == 0) return py::none();
        py::object value = get_item(get_item(found, py::int_(0)), literal("value"));
        // `_decode_variable` is looked up as a module global at each call, so a replacement
        // function is used for every read.
        return steal(PyObject_CallOneArg(global("_decode_variable").ptr(), value.ptr()));
    });
}

// All legacy rows are rewritten in one transaction: a failure on any row leaves every row as it
// was (closing the connection rolls the uncommitted rewrites back).
py::object migrate_legacy_variables(kit::Call& c) {
    auto self = kit::arg<backend::kSelf, "self">(c);
    return with_conn(self, [&](py::handle conn) -> py::object {
        long count = 0;
        py::int_ chunk(0);
        // The rows come back as a `(cols, rows)` pair, and `unpack2` raises Python's unpacking
        // errors for anything else.
        py::object rows = access("search", {conn, statement(self, kMigrationRead), chunk});
        auto [cols, values] = unpack2(rows);
        py::object objects = access("iter_object", {cols, values});
        py::object iter = steal(PyObject_GetIter(objects.ptr()));
        // `PyIter_Next` answers null both at the end and on an error; the check after the loop
        // tells the two apart.
        while (PyObject* next = PyIter_Next(iter.ptr())) {
            py::object row = steal(next);
            py::object raw = as_text(get_item(row, literal("value")));
            // Rows already in the JSON format are skipped, so running the migration again rewrites
            // nothing and answers 0.
            if (has_json_prefix(raw)) continue;
            // This path does not consult the environment gate that `_decode_variable` applies.
            py::object stored = encode_value(unpickle_legacy(raw));
            access("update_one", {conn, statement(self, kMigrationUpdate),
                                  tuple_of({stored, get_item(row, literal("id"))})});
            ++count;
        }
        if (PyErr_Occurred()) fail();
        call_method(conn, literal("commit"));
        return py::int_(count);
    });
}

// These two entries become module functions through `define_codec`, not storage methods.
// `_json_default` is given without a call style or docstring.
const kit::Member kCodec[] = {
    {"_json_default", kJsonDefault, json_default},
    {"_decode_variable", kDecode, decode_variable, kit::plain,
     "Decode one stored session variable: JSON preferred, legacy pickle gated."},
};

const kit::Member kMembers[] = {
    {"set_variable", backend::kSetVariable, set_variable, kit::plain,
     "Store a session variable as JSON, replacing an earlier one.\n\n"
     ":param db_session_id: the session row's id\n"
     ":param key: the variable's name\n"
     ":param value: any value JSON can hold (dates and Decimals are converted)\n"
     ":raises TypeError: for a value that cannot be encoded (nothing is stored)"},
    {"get_variable", backend::kGetVariable, get_variable, kit::plain,
     "The session variable stored under the key.\n\n"
     ":param db_session_id: the session row's id\n"
     ":param key: the variable's name\n"
     ":return: the decoded value, or None when there is none"},
    {"migrate_legacy_variables", backend::kSelf, migrate_legacy_variables, kit::plain,
     "Convert legacy base64-pickle session variables to JSON in place."},
};

}  // namespace

void define_codec(py::module_& m) { kit::define_functions(m, kCodec, this_module); }

void define_variables(kit::ClassBuilder& cls) { kit::define_members(cls, kMembers, this_module); }

}  // namespace store
