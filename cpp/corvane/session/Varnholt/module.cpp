// The ten static operations of every table class, _sanitize_schema_name, and the module.
//
// Each operation is a native function whose capture is the index of its class's Table. It
// checks the schema argument, renders its statement text and makes exactly one call of the
// component: the module's global `Access`, and the operation on it, are looked up when each
// call runs, so an application or a test may replace either. Nothing is caught or logged here.
#include "varnholt.hpp"

#include "args.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace varnholt {
namespace {

// The module whose global `Access` the operations call: the module in use, also after the
// module was dropped from sys.modules and imported again (a new module object that shares these
// classes).
constinit kit::ModuleState this_module{kModuleName};

// Built once when the module loads; plain C++ data.
std::vector<Table>& tables() {
    static std::vector<Table> all;
    return all;
}

const Table& table_of(const kit::Call& c) { return tables()[PyLong_AsSize_t(c.capture)]; }

// The schema argument as statement text. It goes into the text unquoted, so a name holding
// anything but ASCII letters, digits, '_', '$' and '-' is refused before the component is
// called. The empty name is allowed: its texts are the plain ones with nothing in its place.
std::string schema_text(py::handle schema) {
    if (!PyUnicode_Check(schema.ptr()))
        kit::raise(PyExc_TypeError,
                   "use_schema_name must be str, not " + py::str(type_name(schema)).cast<std::string>());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(schema.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(schema.ptr(), i);
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                  ch == '$' || ch == '-';
        if (!ok)
            kit::raise(PyExc_ValueError, "invalid schema name " + py::repr(schema).cast<std::string>() +
                                             ": only ASCII letters, digits, '_', '$' and '-' are allowed");
    }
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(schema.ptr(), &size);
    if (!p) fail();
    return std::string(p, size);
}

py::object statement(const Template& tmpl, py::handle schema) {
    std::string text = tmpl.render(schema_text(schema));
    return steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// Access.<name>, looked up on the module's current Access class.
py::object component(const char* name) { return get_attr(this_module.global("Access"), name); }

py::object call(const char* op, std::initializer_list<py::handle> args) {
    py::object fn = component(op);
    PyObject* stack[4];
    size_t n = 0;
    for (py::handle a : args) stack[n++] = a.ptr();
    return steal(PyObject_Vectorcall(fn.ptr(), stack, n, nullptr));
}

py::object tuple_of(std::vector<PyObject*> items) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(t.ptr(), i, Py_NewRef(items[i]));
    return t;
}

// ---- the operations; arguments are bound as their parameter lists say ----

// insert(conn, <columns without id>, use_schema_name=D)
py::object op_insert(kit::Call& c) {
    const Table& t = table_of(c);
    const Py_ssize_t n = static_cast<Py_ssize_t>(t.columns.size()) - 1;
    py::object text = statement(t.insert, c[n + 1]);
    std::vector<PyObject*> values(c.args + 1, c.args + 1 + n);
    return call("insert_one", {c[0], text, tuple_of(values)});
}

// update(conn, <columns with id>, use_schema_name=D): the values end with id
py::object op_update(kit::Call& c) {
    const Table& t = table_of(c);
    const Py_ssize_t n = static_cast<Py_ssize_t>(t.columns.size());
    py::object text = statement(t.update, c[n + 1]);
    std::vector<PyObject*> values;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (static_cast<size_t>(i) != t.id_pos) values.push_back(c.args[1 + i]);
    values.push_back(c.args[1 + t.id_pos]);
    return call("update_one", {c[0], text, tuple_of(values)});
}

// insertupdate(conn, <columns with id>, use_schema_name=D): the values in parameter order
py::object op_insertupdate(kit::Call& c) {
    const Table& t = table_of(c);
    const Py_ssize_t n = static_cast<Py_ssize_t>(t.columns.size());
    py::object text = statement(t.upsert, c[n + 1]);
    std::vector<PyObject*> values(c.args + 1, c.args + 1 + n);
    return call("insert_one", {c[0], text, tuple_of(values)});
}

// delete(conn, id, use_schema_name=D)
py::object op_delete(kit::Call& c) {
    const Table& t = table_of(c);
    py::object text = statement(t.remove, c[2]);
    return call("update_one", {c[0], text, tuple_of({c.args[1]})});
}

// search / search_detail(conn, use_schema_name=D, chunk_size=0[, order_by=None], **kwargs)
py::object run_search(kit::Call& c, const Template& tmpl, bool sorted) {
    py::object text = statement(tmpl, c[1]);
    py::object args = sorted ? py::make_tuple(c[0], text, c[2], c[3]) : py::make_tuple(c[0], text, c[2]);
    return call_star(component("search"), args, c[c.nargs - 1]);
}
py::object op_search(kit::Call& c) {
    const Table& t = table_of(c);
    return run_search(c, t.search, t.card->style == Style::sorted);
}
py::object op_search_detail(kit::Call& c) {
    const Table& t = table_of(c);
    return run_search(c, t.detail, t.card->style == Style::sorted);
}

// The bulk operations: the single-row text, the list handed on as it is.
py::object bulk(kit::Call& c, const Template& tmpl, const char* op) {
    py::object text = statement(tmpl, c[2]);
    return call(op, {c[0], text, c[1]});
}
py::object op_insert_multiple(kit::Call& c) { return bulk(c, table_of(c).insert, "insert_many"); }
py::object op_update_multiple(kit::Call& c) { return bulk(c, table_of(c).update, "update_many"); }
py::object op_insertupdate_multiple(kit::Call& c) { return bulk(c, table_of(c).upsert, "insert_many"); }
py::object op_delete_multiple(kit::Call& c) { return bulk(c, table_of(c).remove, "update_many"); }

constexpr kit::Signature kSanitize{"schema_name=None"};
py::object sanitize_schema_name(kit::Call& c) {
    auto name = kit::arg<kSanitize, "schema_name">(c);
    if (!truth(name)) return py::str("quintora");
    py::object cleaned = get_attr(sys_module("re"), "sub")("[^a-zA-Z0-9_-]", "", str_of(name));
    if (!truth(cleaned)) return py::str("quintora");
    return cleaned;
}

const kit::Member kFunctions[] = {{"_sanitize_schema_name", kSanitize, sanitize_schema_name}};

std::string join_params(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += n + ", ";
    return out;
}

// The docstring of the operation `op` of `table` (schema: the operations' default schema).
std::string op_doc(const std::string& op, const std::string& table, const std::string& schema) {
    const std::string conn = ":param conn: an open connection (pondrel.Connection); not committed or closed here\n";
    const std::string in_schema = ":param use_schema_name: the schema (default \"" + schema + "\")\n";
    const std::string args = conn + in_schema;
    const std::string bulk = conn + ":param " + table + "s: a list with one sequence of values per row, in\n" +
                             "    the order of the single-row operation's parameters\n" + in_schema;
    const std::string search = args + ":param chunk_size: fetch in batches of this many rows (0: at once)\n" +
                               ":param order_by: a column label, \"-label\" for descending, or a list of those\n" +
                               "    (where the operation takes it)\n" +
                               ":param kwargs: filters column label=value, ANDed\n" + ":return: (column labels, rows)";
    const std::string of = " `" + table + "`";
    if (op == "insert") return "Insert one row into" + of + ".\n\n" + args + ":return: the new row's id";
    if (op == "update")
        return "Update the row of" + of + " with the given id.\n\n" + args + ":return: the number of rows changed";
    if (op == "insertupdate")
        return "Insert a row into" + of + ", or update it when its id exists.\n\n" + args +
               ":return: the row id the server reports (the new row's id after an insert)";
    if (op == "delete")
        return "Delete the row of" + of + " with the given id.\n\n" + args + ":return: the number of rows deleted";
    if (op == "search") return "Rows of" + of + ".\n\n" + search;
    if (op == "search_detail")
        return "Rows of" + of + " with the fields of the rows it refers to (\"<table>_<column>\").\n\n" + search;
    if (op == "delete_multiple")
        return "Delete rows of" + of + " by id.\n\n" + conn + ":param args: a list of one-element sequences (id,)\n" +
               in_schema + ":return: the number of rows deleted";
    std::string what = "Insert or update rows of";
    if (op == "insert_multiple") what = "Insert rows into";
    if (op == "update_multiple") what = "Update rows of";
    return what + of + ", one statement per element.\n\n" + bulk + ":return: the total of rows changed";
}

py::object make_class(py::module_& m, py::handle access, size_t index) {
    const Table& t = tables()[index];
    const Card& card = *t.card;
    const std::string schema = std::string("use_schema_name='") + card.schema + "'";
    std::vector<std::string> data;
    for (const std::string& col : t.columns)
        if (col != "id") data.push_back(col);
    const std::string cols = join_params(t.columns);
    const std::string bulk_list = std::string(card.table) + "s";
    const std::string search = "conn, " + schema + ", chunk_size=0, " +
                               (card.style == Style::sorted ? "order_by=None, " : "") + "**kwargs";

    struct Op {
        const char* name;
        std::string params;
        kit::Impl impl;
    };
    const Op ops[] = {
        {"insert", "conn, " + join_params(data) + schema, op_insert},
        {"update", "conn, " + cols + schema, op_update},
        {"insertupdate", "conn, " + cols + schema, op_insertupdate},
        {"delete", "conn, id, " + schema, op_delete},
        {"search", search, op_search},
        {"search_detail", search, op_search_detail},
        {"insert_multiple", "conn, " + bulk_list + ", " + schema, op_insert_multiple},
        {"update_multiple", "conn, " + bulk_list + ", " + schema, op_update_multiple},
        {"insertupdate_multiple", "conn, " + bulk_list + ", " + schema, op_insertupdate_multiple},
        {"delete_multiple", "conn, args, " + schema, op_delete_multiple},
    };

    const std::string class_doc = std::string("Operations on the table `") + card.table + "` (schema \"" + card.schema +
                                  "\" by default); static methods over pondrel.Access.";
    kit::ClassBuilder cls(m, card.table, class_doc.c_str());
    py::object staticmethod = kit::import("builtins").attr("staticmethod");
    for (const Op& op : ops) {
        std::string qualname = cls.qualname(op.name);
        kit::FnOpts o;
        o.qualname = qualname.c_str();
        o.module = kModuleName;
        o.capture = py::int_(index);
        const std::string doc = op_doc(op.name, card.table, card.schema);
        o.doc = doc.c_str();
        cls.ns()[op.name] = staticmethod(kit::function(op.name, op.params.c_str(), op.impl, o));
    }
    return cls.build(py::make_tuple(access));
}

}  // namespace
}  // namespace varnholt

PYBIND11_MODULE(Varnholt, m) {
    using namespace varnholt;
    this_module.set(m);
    m.doc() = "Insert, update, delete and search operations on the legacy tables, one by one and in bulk.";
    // Without the component the module does not load.
    py::object access = kit::import_from("pondrel.Access", "Access");
    m.attr("Access") = access;

    kit::define_functions(m, kFunctions, this_module);

    std::vector<Table>& all = tables();
    all.clear();
    for (const Card& card : cards()) all.push_back(compile(card));
    for (size_t i = 0; i < all.size(); ++i) m.attr(all[i].card->table) = make_class(m, access, i);
}
