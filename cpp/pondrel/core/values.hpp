// pondrel's Python side, shared by pondrel.Connection and pondrel.Access: Python values to bound
// parameters, rows to Python values, the raw connection's handle and the error class.
// Everything here runs with the GIL held.
#pragma once

#include "kit.hpp"
#include "session.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pondrel {
namespace py = pybind11;

// The capsule name of a connection's handle (what `_pondrel_handle()` answers).
inline constexpr const char* kHandleCapsule = "pondrel.Session";

// Must run once in every module's init (the datetime C API is per translation unit).
void init_values();

// A capsule owning a reference to the session.
py::object make_handle(const std::shared_ptr<Session>& s);
// The session behind `conn`, reached by ordinary attribute access: conn._pondrel_handle().
std::shared_ptr<Session> session_of(py::handle conn);

// The values bound to one statement: the parameters, the Python objects they point into, and
// the values as a sequence (None when there are none) for cutting them out of error texts.
struct Bound {
    std::vector<Param> params;
    std::vector<py::object> keep;
    py::object source = py::none();
};

// `values` (a sequence of values; None for none) as parameters, appended to `out`.
void bind_values(py::handle values, Bound& out);
// One value as a parameter; `index` (from 1) names it in errors.
void bind_value(py::handle value, std::size_t index, Bound& out);

// The column labels as a list of texts.
py::list labels(const std::vector<Column>& cols);
// Appends the batch's rows to `rows`, one tuple per row.
void append_rows(py::list& rows, const std::vector<Column>& cols, const Batch& batch);

// pondrel.Connection.Error
py::object error_class();
// Raise the Error for `e`. `values` (a sequence or None) are the values bound when it happened:
// whatever of them shows in the server's message is cut out of the text.
[[noreturn]] void raise_error(const DbError& e, py::handle values = py::none());

// The text of a statement argument (a str, or bytes in UTF-8).
std::string sql_text(py::handle stmt);

}  // namespace pondrel
