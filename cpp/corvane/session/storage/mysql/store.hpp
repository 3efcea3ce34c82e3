// MySQL session storage: what the module's sources share.
//
// Every collaborator is looked up when a call runs: the module's globals (`_Access`,
// `_Connection`, `json`, `codecs`, `pickle`, `os`, `queue`, `logger`, `_JSON_PREFIX`, ...), the
// storage's own methods and attributes (`_conn`, `_schema`, `_pool`) and the pooled connection's
// methods, so that an application or a test can replace any of them.
#pragma once

#include "../backend.hpp"
#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

#include <initializer_list>
#include <utility>

namespace store {
namespace py = pybind11;
using namespace kit::pyops;

constexpr const char* kModuleName = "corvane.session.storage.mysql";
constexpr const char* kClassName = "MySQLSessionStorage";

// The module: its globals are read from the module in use, when each call runs.
inline constinit kit::ModuleState this_module{kModuleName};

inline py::module_ module() { return this_module.module(); }

// The module global `name`, read now (NameError when it is gone, as Python code would raise).
inline py::object global(const char* name) { return this_module.global(name); }

// Declared-type checks, made before an operation does anything.
// Exactly dict:
void need_dict(py::handle value, const char* name);
// A declared result "map or none": anything else raises TypeError "Expected dict, got ...".
py::object dict_or_none(py::object value);
// A declared result "text": anything but exactly str raises TypeError "Expected str, got ...".
py::object text_result(py::object value);

// A statement text: `tmpl` with every "{schema}" replaced by the storage's `_schema`, read now.
py::object statement(py::handle self, const char* tmpl);

// `_Access.<op>(*args, **filters)`, with `_Access` read now. Keywords keep their order.
py::object access(const char* op, std::initializer_list<py::handle> args,
                  std::initializer_list<std::pair<const char*, py::handle>> keywords = {});
// `cols, rows = <pair>`: Python's unpacking of exactly two items (its error texts included).
std::pair<py::object, py::object> unpack2(py::handle pair);
// `list(_Access.iter_object(cols, rows))` of a `(cols, rows)` pair.
py::object records(py::handle pair);

// (a, b, ...): statement parameters
inline py::object tuple_of(std::initializer_list<py::handle> items) {
    py::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (py::handle h : items) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(h.ptr()));
    return t;
}

// `self._conn()`.
py::object checkout(py::handle self);
// `conn.close()`
void close_conn(py::handle conn);

// Run `body(conn)` on a connection checked out of `self`'s pool; the connection is closed once
// afterwards, whether the body returned or raised (try/finally).
template <class F>
py::object with_conn(py::handle self, F&& body) {
    py::object conn = checkout(self);
    py::object result;
    try {
        result = body(conn);
    } catch (py::error_already_set& e) {
        {
            kit::Handling handling(kit::exc_value(e));
            close_conn(conn);
        }
        throw;
    } catch (...) {
        close_conn(conn);
        throw;
    }
    close_conn(conn);
    return result;
}

// `try: body(conn) except Exception: conn.rollback(); raise`
template <class F>
py::object rollback_on_error(py::handle conn, F&& body) {
    try {
        return body(conn);
    } catch (py::error_already_set& e) {
        if (!kit::is_exception(e)) throw;
        {
            kit::Handling handling(kit::exc_value(e));
            call_method(conn, literal("rollback"));
        }
        throw;
    }
}

// True when `v` is a non-empty str.
bool non_empty_text(py::handle v);

// One statement that changes rows, with its parameters, committed on a connection of the pool;
// the count of changed rows that the access package answers.
py::object run_update(py::handle self, const char* tmpl, py::handle params);

// Members of the storage class, by area.
void define_sessions(kit::ClassBuilder& cls);
void define_variables(kit::ClassBuilder& cls);
void define_users(kit::ClassBuilder& cls);
void define_profiles(kit::ClassBuilder& cls);
// The two session-variable codec functions of the module.
void define_codec(py::module_& m);

}  // namespace store
