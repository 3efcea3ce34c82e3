// pondrel.Access: the class `Access`, whose operations are static methods.
//
// The connection argument `conn` of every operation is used only through ordinary attribute
// access: `conn._pondrel_handle()` must answer the handle of a pondrel raw connection. A raw
// connection answers it itself; a wrapper that forwards attributes (the MySQL storage's pooled
// connection) or a test double works in its place.
//
// Every value travels as a bound parameter of a prepared statement; "%s" outside literals,
// quoted names and comments marks a placeholder ("%%" is a literal "%"). Filter names and
// order_by labels are checked and quoted before any SQL is sent. The GIL is released while the
// server works. The operations never commit, roll back or close.
#include "args.hpp"
#include "member_kinds.hpp"
#include "module_state.hpp"
#include "values.hpp"

#include <cctype>
#include <cstring>

namespace py = pybind11;
using namespace kit::pyops;
using pondrel::Batch;
using pondrel::Bound;
using pondrel::DbError;
using pondrel::Run;
using pondrel::Session;

namespace {

constinit kit::ModuleState this_module{"pondrel.Access"};

struct Statement {
    std::string sql;
    std::size_t placeholders = 0;
};

Statement statement(py::handle stmt) {
    Statement st;
    st.placeholders = pondrel::convert_placeholders(pondrel::sql_text(stmt), st.sql);
    return st;
}

void check_count(const Statement& st, std::size_t given) {
    if (st.placeholders == given) return;
    DbError e;
    e.sqlstate = "07001";
    e.message = "the statement has " + std::to_string(st.placeholders) + " placeholders but " +
                std::to_string(given) + " values were given";
    pondrel::raise_error(e);
}

unsigned long chunk_of(py::handle chunk_size) {
    if (chunk_size.is_none()) return 0;
    long long n = steal(PyNumber_Index(chunk_size.ptr())).cast<long long>();
    return n > 0 ? static_cast<unsigned long>(n) : 0;
}

// Ends a run (GIL released, lock held): gives its statement back, notes how the exchange with
// the server went (`err` is the failure, if any) and lets the session go.
void done(Session& s, Run& run, std::unique_lock<std::mutex>& lock, const DbError* err) {
    run.finish();
    if (err)
        s.mark_failed(*err);
    else
        s.mark_ok();
    lock.unlock();
}

// Finishes a run that still holds the session (an error while rows were being converted).
struct Finisher {
    Run& run;
    std::unique_lock<std::mutex>& lock;
    ~Finisher() {
        if (!lock.owns_lock()) return;
        py::gil_scoped_release nogil;
        run.finish();
        lock.unlock();
    }
};

// Runs a statement that may answer rows: (column labels, rows). With `chunk` > 0 the rows come
// through a server-side cursor, `chunk` per round trip, each batch converted while the next
// one is not yet asked for.
py::object query(Session& s, const std::string& sql, Bound& bound, unsigned long chunk) {
    std::unique_lock<std::mutex> lock(s.mu, std::defer_lock);
    Run run(s, sql, chunk);
    Batch batch;
    DbError err;
    bool failed = false, more = false;
    {
        py::gil_scoped_release nogil;
        lock.lock();
        try {
            run.execute(bound.params);
            more = run.fetch(batch, chunk);
        } catch (DbError& e) {
            err = std::move(e);
            failed = true;
        }
        if (failed || !more) done(s, run, lock, failed ? &err : nullptr);
    }
    Finisher fin{run, lock};
    if (failed) pondrel::raise_error(err, bound.source);
    py::list cols = pondrel::labels(run.columns());
    py::list rows;
    pondrel::append_rows(rows, run.columns(), batch);
    while (more) {
        batch.clear();
        {
            py::gil_scoped_release nogil;
            try {
                more = run.fetch(batch, chunk);
            } catch (DbError& e) {
                err = std::move(e);
                failed = true;
            }
            if (failed || !more) done(s, run, lock, failed ? &err : nullptr);
        }
        if (failed) pondrel::raise_error(err, bound.source);
        pondrel::append_rows(rows, run.columns(), batch);
    }
    return py::make_tuple(cols, rows);
}

// Runs a statement once per set of values: the summed affected rows and the last insert id.
struct Written {
    unsigned long long affected = 0, insert_id = 0;
};

Written write(Session& s, const std::string& sql, std::vector<Bound>& runs) {
    Written w;
    DbError err;
    bool failed = false;
    std::size_t failed_at = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(s.mu);
        for (std::size_t i = 0; i < runs.size() && !failed; ++i) {
            Run run(s, sql, 0);
            try {
                run.execute(runs[i].params);
                w.affected += run.affected();
                w.insert_id = run.insert_id();
            } catch (DbError& e) {
                err = std::move(e);
                failed = true;
                failed_at = i;
            }
            run.finish();
        }
        if (failed)
            s.mark_failed(err);
        else
            s.mark_ok();
    }
    if (failed) pondrel::raise_error(err, runs[failed_at].source);
    return w;
}

// ---------------------------------------------------------------------------------------------
// The operations
// ---------------------------------------------------------------------------------------------

constexpr kit::Signature kWriteOne{"conn, stmt, values"};
Written write_one(kit::Call& c) {
    auto [conn, stmt, values] = kit::args<kWriteOne, "conn", "stmt", "values">(c);
    auto s = pondrel::session_of(conn);
    Statement st = statement(stmt);
    std::vector<Bound> runs(1);
    pondrel::bind_values(values, runs[0]);
    check_count(st, runs[0].params.size());
    return write(*s, st.sql, runs);
}

py::object insert_one(kit::Call& c) { return py::int_(write_one(c).insert_id); }

py::object update_one(kit::Call& c) { return py::int_(write_one(c).affected); }

constexpr kit::Signature kWriteMany{"conn, stmt, seq_of_values"};
py::object write_many(kit::Call& c) {
    auto [conn, stmt, seq_arg] = kit::args<kWriteMany, "conn", "stmt", "seq_of_values">(c);
    Statement st = statement(stmt);
    if (PyUnicode_Check(seq_arg.ptr()) || PyBytes_Check(seq_arg.ptr()) || seq_arg.is_none())
        kit::raise(PyExc_TypeError, "the rows must be a sequence of value sequences, not " +
                                        std::string(py::str(type_name(seq_arg))));
    py::object seq = steal(PySequence_Fast(seq_arg.ptr(), "the rows must be a sequence of value sequences"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n == 0) return py::int_(0);  // runs nothing
    auto s = pondrel::session_of(conn);
    std::vector<Bound> runs(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        pondrel::bind_values(PySequence_Fast_GET_ITEM(seq.ptr(), i), runs[static_cast<std::size_t>(i)]);
        check_count(st, runs[static_cast<std::size_t>(i)].params.size());
    }
    return py::int_(write(*s, st.sql, runs).affected);
}

std::string repr_of(py::handle o) { return py::str(steal(PyObject_Repr(o.ptr()))); }

// One ORDER BY term from "label" or "-label".
std::string order_term(py::handle item) {
    static const char* const kShape = "order_by must be a column label, '-label' for descending, or a list of those";
    if (!PyUnicode_Check(item.ptr())) kit::raise(PyExc_ValueError, kShape);
    std::string label = item.cast<std::string>();
    bool desc = !label.empty() && label[0] == '-';
    if (desc) label.erase(0, 1);
    if (!pondrel::is_identifier(label))
        kit::raise(PyExc_ValueError, "order_by " + repr_of(item) +
                                         " is not a column label (letters, digits and underscores)");
    return "`" + label + "`" + (desc ? " DESC" : "");
}

std::vector<std::string> order_terms(py::handle order_by) {
    std::vector<std::string> terms;
    if (order_by.is_none()) return terms;
    if (PyList_Check(order_by.ptr()) || PyTuple_Check(order_by.ptr())) {
        for (py::handle item : py::reinterpret_borrow<py::sequence>(order_by)) terms.push_back(order_term(item));
    } else {
        terms.push_back(order_term(order_by));
    }
    return terms;
}

// The statement's text without trailing blanks and semicolons, to stand inside parentheses.
std::string inner(std::string sql) {
    while (!sql.empty() && (std::strchr(" \t\r\n\f\v;", sql.back()) != nullptr)) sql.pop_back();
    return sql;
}

// Reads one name at `i`: letters, digits, '_' and '$', not starting with a digit (which could be
// a number), or a backquoted name (doubled backquotes inside); false when there is none.
bool read_name(const std::string& sql, std::size_t& i) {
    const std::size_t n = sql.size();
    if (i < n && sql[i] == '`') {
        for (std::size_t j = i + 1; j < n; ++j) {
            if (sql[j] != '`') continue;
            if (j + 1 < n && sql[j + 1] == '`') {
                ++j;
                continue;
            }
            i = j + 1;
            return true;
        }
        return false;
    }
    if (i < n && std::isdigit(static_cast<unsigned char>(sql[i]))) return false;
    std::size_t start = i;
    while (i < n && (std::isalnum(static_cast<unsigned char>(sql[i])) || sql[i] == '_' || sql[i] == '$')) ++i;
    return i > start;
}

void skip_blanks(const std::string& sql, std::size_t& i) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
}

// True when the keyword (lower case) stands at `i`, not followed by a name character; moves past it.
bool read_keyword(const std::string& sql, std::size_t& i, const char* word) {
    std::size_t len = std::strlen(word);
    if (sql.size() - i < len) return false;
    for (std::size_t k = 0; k < len; ++k)
        if (std::tolower(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    std::size_t after = i + len;
    if (after < sql.size() &&
        (std::isalnum(static_cast<unsigned char>(sql[after])) || sql[after] == '_' || sql[after] == '$' ||
         sql[after] == '`'))
        return false;
    i = after;
    return true;
}

// True for "SELECT <columns> FROM <one table>" and nothing more, where every column is a name,
// a qualified name or a star (no alias, literal, expression, join or clause). Its result labels
// are then the table's own column names, so the filters can stand in a WHERE clause of the
// statement itself, and may also name columns it does not select (the session storage's
// existence test selects `id` and filters on the session and the key).
bool plain_single_table(const std::string& sql) {
    std::size_t i = 0;
    skip_blanks(sql, i);
    if (!read_keyword(sql, i, "select")) return false;
    for (;;) {  // the column list
        skip_blanks(sql, i);
        for (;;) {  // name(.name)*, or (name.)*star
            if (i < sql.size() && sql[i] == '*') {
                ++i;
                break;
            }
            std::size_t at = i;
            if (!read_name(sql, i)) return false;
            std::size_t word = i;
            if (read_keyword(sql, at, "from") && at == word) return false;  // no column before FROM
            if (i < sql.size() && sql[i] == '.') {
                ++i;
                continue;
            }
            break;
        }
        skip_blanks(sql, i);
        if (i < sql.size() && sql[i] == ',') {
            ++i;
            continue;
        }
        break;
    }
    if (!read_keyword(sql, i, "from")) return false;
    std::size_t before = i;
    skip_blanks(sql, i);
    if (i == before) return false;
    // the table: name, or schema.name
    if (!read_name(sql, i)) return false;
    if (i < sql.size() && sql[i] == '.') {
        ++i;
        if (!read_name(sql, i)) return false;
    }
    skip_blanks(sql, i);
    return i == sql.size();
}

constexpr kit::Signature kSearch{"conn, stmt, chunk_size=0, order_by=None, **filters"};
py::object search(kit::Call& c) {
    auto [conn, stmt, chunk_size, order_by, filters] =
        kit::args<kSearch, "conn", "stmt", "chunk_size", "order_by", "filters">(c);
    // Names first: a bad one is refused before anything reaches the server.
    std::vector<std::string> names;
    py::list values;
    for (auto item : py::reinterpret_borrow<py::dict>(filters)) {
        std::string name = py::str(item.first);
        if (!pondrel::is_identifier(name))
            kit::raise(PyExc_ValueError, "filter " + repr_of(item.first) +
                                             " is not a column label (letters, digits and underscores)");
        names.push_back(std::move(name));
        values.append(item.second);
    }
    std::vector<std::string> order = order_terms(order_by);
    unsigned long chunk = chunk_of(chunk_size);
    Statement st = statement(stmt);
    if (!names.empty() || !order.empty()) {
        std::string sql = plain_single_table(inner(st.sql))
                              ? inner(st.sql)
                              : "SELECT * FROM (\n" + inner(st.sql) + "\n) AS `pondrel_rows`";
        for (std::size_t i = 0; i < names.size(); ++i) {
            sql += i == 0 ? " WHERE `" : " AND `";
            sql += names[i] + "` <=> ?";
        }
        for (std::size_t i = 0; i < order.size(); ++i) sql += (i == 0 ? " ORDER BY " : ", ") + order[i];
        st.sql = std::move(sql);
    }
    auto s = pondrel::session_of(conn);
    Bound bound;
    pondrel::bind_values(values, bound);
    st.placeholders += names.size();
    check_count(st, bound.params.size());
    return query(*s, st.sql, bound, chunk);
}

constexpr kit::Signature kSelect{"conn, stmt, chunk_size=0, params=()"};
py::object select(kit::Call& c) {
    auto [conn, stmt, chunk_size, params] = kit::args<kSelect, "conn", "stmt", "chunk_size", "params">(c);
    unsigned long chunk = chunk_of(chunk_size);
    Statement st = statement(stmt);
    auto s = pondrel::session_of(conn);
    Bound bound;
    pondrel::bind_values(params, bound);
    check_count(st, bound.params.size());
    return query(*s, st.sql, bound, chunk);
}

constexpr kit::Signature kIterObject{"column_labels, rows"};
py::object iter_object(kit::Call& c) {
    auto [column_labels, rows] = kit::args<kIterObject, "column_labels", "rows">(c);
    py::object labels = steal(PySequence_Fast(column_labels.ptr(), "column_labels must be a sequence of labels"));
    Py_ssize_t nl = PySequence_Fast_GET_SIZE(labels.ptr());
    py::list out;
    py::object it = steal(PyObject_GetIter(rows.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object row = steal(raw);
        py::object cells = steal(PySequence_Fast(row.ptr(), "each row must be a sequence of values"));
        Py_ssize_t n = std::min(nl, PySequence_Fast_GET_SIZE(cells.ptr()));
        py::dict d;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (PyDict_SetItem(d.ptr(), PySequence_Fast_GET_ITEM(labels.ptr(), i),
                               PySequence_Fast_GET_ITEM(cells.ptr(), i)) < 0)
                fail();
        if (PyList_Append(out.ptr(), d.ptr()) < 0) fail();
    }
    if (PyErr_Occurred()) fail();
    return out;
}

const kit::Member kOperations[] = {
    {"insert_one", kWriteOne, insert_one, kit::plain,
     "Runs one statement with its %s placeholders bound to values, in order; returns the new row id."},
    {"update_one", kWriteOne, update_one, kit::plain,
     "Runs one UPDATE, DELETE or upsert with its values bound; returns the number of affected rows."},
    {"insert_many", kWriteMany, write_many, kit::plain,
     "Runs the statement once per element of seq_of_values; returns the total of affected rows."},
    {"update_many", kWriteMany, write_many, kit::plain,
     "Runs the statement once per element of seq_of_values; returns the total of affected rows."},
    {"search", kSearch, search, kit::plain,
     "Runs a SELECT and keeps the rows whose column labelled by each filter's name is null-safe "
     "equal to its value; order_by is a label, '-label' or a list of those. Returns (labels, rows)."},
    {"select", kSelect, select, kit::plain, "Runs one statement with params bound; returns (column labels, rows)."},
    {"iter_object", kIterObject, iter_object, kit::plain, "One dict per row, keyed by the column labels."},
};

}  // namespace

PYBIND11_MODULE(Access, m) {
    this_module.set(m);
    m.doc() = "Statements on a pondrel connection: the class Access and its static operations.";
    pondrel::init_values();
    kit::import("pondrel.Connection");  // the client library and the error class

    kit::ClassBuilder cls(m, "Access",
                          "MySQL operations on a connection, called on the class itself; table classes "
                          "derive from it.");
    kit::define_static_members(cls, kOperations, this_module);
    m.attr("Access") = cls.build(py::make_tuple(kit::import("builtins").attr("object")));
}
