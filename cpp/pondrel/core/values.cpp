// Python values in and out of pondrel, the raw connection's handle, and the error class.
#include "values.hpp"

#include <datetime.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace pondrel {

using namespace kit::pyops;

// Fills PyDateTimeAPI once. The PyDate*_Check macros and the date and time constructors used below
// read that pointer, so this must run before bind_value or cell_value. A failed import leaves a
// Python error set, which is thrown as error_already_set.
void init_values() {
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------------------------
// The handle
// ---------------------------------------------------------------------------------------------

namespace {
// The capsule's destructor. It deletes the heap-allocated shared_ptr that make_handle put inside,
// which drops one reference to the Session. The Session lives on while any copy handed out by
// session_of still holds it.
void free_handle(PyObject* capsule) {
    delete static_cast<std::shared_ptr<Session>*>(PyCapsule_GetPointer(capsule, kHandleCapsule));
}
}  // namespace

// A capsule can only carry a raw pointer, so it carries a heap copy of the shared_ptr and owns
// that copy through free_handle.
py::object make_handle(const std::shared_ptr<Session>& s) {
    auto* held = new std::shared_ptr<Session>(s);
    PyObject* cap = PyCapsule_New(held, kHandleCapsule, free_handle);
    // When PyCapsule_New fails, no destructor was installed, so the copy must be deleted here or
    // it would leak.
    if (!cap) {
        delete held;
        fail();
    }
    return steal(cap);
}

// Looks the attribute up by name, so any object that forwards its attributes to a pondrel
// connection also works. The attribute is called, and the answer must be a capsule carrying
// kHandleCapsule's name. The result is a copy of the shared_ptr, which keeps the Session alive
// even after the capsule goes away.
std::shared_ptr<Session> session_of(py::handle conn) {
    static PyObject* const s_handle = interned("_pondrel_handle");
    py::object cap = find_attr(conn, s_handle);
    if (!cap)
        kit::raise(PyExc_TypeError, "conn must be a pondrel connection (or forward its attributes), not " +
                                        std::string(py::str(type_name(conn))));
    cap = steal(PyObject_CallNoArgs(cap.ptr()));
    // The name check keeps a capsule made by some other extension from being cast to a shared_ptr.
    if (!PyCapsule_IsValid(cap.ptr(), kHandleCapsule))
        kit::raise(PyExc_TypeError, "conn._pondrel_handle() did not answer a pondrel connection handle");
    return *static_cast<std::shared_ptr<Session>*>(PyCapsule_GetPointer(cap.ptr(), kHandleCapsule));
}

// ---------------------------------------------------------------------------------------------
// Python values to parameters
// ---------------------------------------------------------------------------------------------

namespace {

// index is 1-based, as bind_values passes it, so the message names the parameter the way the
// caller counts it.
[[noreturn]] void bad_value(PyObject* type, std::size_t index, const std::string& what) {
    kit::raise(type, "parameter " + std::to_string(index) + ": " + what);
}

// Sets only the kind and the sign. Param value-initializes `t`, so any field the caller leaves
// alone stays zero. The timedelta branch sets neg again after this call.
void set_time(MYSQL_TIME& t, enum_mysql_timestamp_type kind) {
    t.time_type = kind;
    t.neg = 0;
}

// The UTF-8 buffer belongs to the str object. Pushing that object into out.keep keeps p.data valid
// for the whole call, as Param requires.
void bind_decimal_text(py::object text, Param& p, Bound& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) fail();
    p.type = MYSQL_TYPE_NEWDECIMAL;
    p.data = s;
    p.len = static_cast<unsigned long>(n);
    out.keep.push_back(std::move(text));
}

}  // namespace

// Appends exactly one Param for `value`, or raises. The order of the tests matters. bool is a
// subclass of int, so it must be tested first to bind as 1 or 0. datetime is a subclass of date,
// so it must be tested before date.
void bind_value(py::handle value, std::size_t index, Bound& out) {
    PyObject* o = value.ptr();
    Param& p = out.params.emplace_back();
    if (o == Py_None) {
        p.type = MYSQL_TYPE_NULL;
    } else if (PyBool_Check(o)) {
        p.type = MYSQL_TYPE_LONGLONG;
        p.i = o == Py_True ? 1 : 0;
    } else if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o) && !PyUnicode_Check(o))) {
        py::object num = PyLong_Check(o) ? borrow(o) : steal(PyNumber_Index(o));
        int overflow = 0;
        // On overflow, v is -1 and `overflow` gives the direction: +1 above LLONG_MAX, -1 below
        // LLONG_MIN.
        long long v = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) fail();
        p.type = MYSQL_TYPE_LONGLONG;
        if (!overflow) {
            p.i = v;
        } else {
            // 2**63 overflows the signed range but fits in 64 unsigned bits, so it is sent as
            // those bits with is_unsigned set. 2**64-1 also comes back as all ones but with no
            // error, which is why the test checks PyErr_Occurred. 2**64 and every negative
            // overflow go to the decimal text.
            unsigned long long u = overflow > 0 ? PyLong_AsUnsignedLongLong(num.ptr()) : 0;
            if (overflow > 0 && !(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                p.i = static_cast<long long>(u);
                p.is_unsigned = true;
            } else {
                PyErr_Clear();  // beyond 64 bits: the server takes it as an exact decimal
                bind_decimal_text(str_of(num), p, out);
            }
        }
    } else if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        // NaN and both infinities are refused before anything reaches the server.
        if (!std::isfinite(d)) bad_value(PyExc_ValueError, index, "a float that is not finite cannot be stored");
        p.type = MYSQL_TYPE_DOUBLE;
        p.d = d;
    } else if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        // The UTF-8 form is cached inside the str object. It stays valid only while out.keep holds
        // that object.
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (!s) {
            PyErr_Clear();  // the codec's message would quote the text
            bad_value(PyExc_ValueError, index, "the text cannot be encoded in UTF-8");
        }
        p.type = MYSQL_TYPE_STRING;
        p.data = s;
        p.len = static_cast<unsigned long>(n);
        out.keep.push_back(borrow(o));
    } else if (PyBytes_Check(o)) {
        p.type = MYSQL_TYPE_BLOB;
        p.data = PyBytes_AS_STRING(o);
        p.len = static_cast<unsigned long>(PyBytes_GET_SIZE(o));
        out.keep.push_back(borrow(o));
    } else if (PyByteArray_Check(o) || PyMemoryView_Check(o)) {
        // mutable buffers are copied: they may change while the server works
        Py_buffer view;
        // PyBUF_CONTIG_RO fails for a non-contiguous memoryview, and that Python error is thrown.
        // Here p.data stays null; the owned copy in p.own is read instead.
        if (PyObject_GetBuffer(o, &view, PyBUF_CONTIG_RO) < 0) fail();
        p.own.assign(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
        PyBuffer_Release(&view);
        p.type = MYSQL_TYPE_BLOB;
        p.owned = true;
        p.len = static_cast<unsigned long>(p.own.size());
    } else if (PyDateTime_Check(o)) {
        // wall-clock fields; DATETIME columns hold no zone
        p.type = MYSQL_TYPE_DATETIME;
        set_time(p.t, MYSQL_TIMESTAMP_DATETIME);
        p.t.year = PyDateTime_GET_YEAR(o);
        p.t.month = PyDateTime_GET_MONTH(o);
        p.t.day = PyDateTime_GET_DAY(o);
        p.t.hour = PyDateTime_DATE_GET_HOUR(o);
        p.t.minute = PyDateTime_DATE_GET_MINUTE(o);
        p.t.second = PyDateTime_DATE_GET_SECOND(o);
        // Microseconds go into second_part. Any tzinfo is ignored, so an aware datetime sends its
        // local fields unchanged.
        p.t.second_part = PyDateTime_DATE_GET_MICROSECOND(o);
    } else if (PyDate_Check(o)) {
        p.type = MYSQL_TYPE_DATE;
        set_time(p.t, MYSQL_TIMESTAMP_DATE);
        p.t.year = PyDateTime_GET_YEAR(o);
        p.t.month = PyDateTime_GET_MONTH(o);
        p.t.day = PyDateTime_GET_DAY(o);
    } else if (PyTime_Check(o)) {
        p.type = MYSQL_TYPE_TIME;
        set_time(p.t, MYSQL_TIMESTAMP_TIME);
        p.t.hour = PyDateTime_TIME_GET_HOUR(o);
        p.t.minute = PyDateTime_TIME_GET_MINUTE(o);
        p.t.second = PyDateTime_TIME_GET_SECOND(o);
        p.t.second_part = PyDateTime_TIME_GET_MICROSECOND(o);
    } else if (PyDelta_Check(o)) {
        // Python keeps days signed, seconds in 0..86399 and microseconds in 0..999999, so the
        // total is first made into one signed microsecond count. For example,
        // timedelta(seconds=-1) is days=-1 and seconds=86399, which gives -1000000.
        long long us = (static_cast<long long>(PyDateTime_DELTA_GET_DAYS(o)) * 86400 +
                        PyDateTime_DELTA_GET_SECONDS(o)) * 1000000LL +
                       PyDateTime_DELTA_GET_MICROSECONDS(o);
        p.type = MYSQL_TYPE_TIME;
        set_time(p.t, MYSQL_TIMESTAMP_TIME);
        p.t.neg = us < 0;
        // The magnitude is split into fields with the sign kept apart. Hours are not wrapped at
        // 24, because TIME accepts values beyond one day. Continuing the example, -1000000 becomes
        // neg=1 and second=1.
        unsigned long long a = static_cast<unsigned long long>(us < 0 ? -us : us);
        p.t.second_part = static_cast<unsigned long>(a % 1000000);
        a /= 1000000;
        p.t.second = static_cast<unsigned int>(a % 60);
        p.t.minute = static_cast<unsigned int>((a / 60) % 60);
        p.t.hour = static_cast<unsigned int>(a / 3600);
    } else if (is_instance(o, sys_module("decimal").attr("Decimal"))) {
        // NaN, sNaN and infinite Decimals are refused.
        if (!truth(call_method(o, literal("is_finite"))))
            bad_value(PyExc_ValueError, index, "a Decimal that is not finite cannot be stored");
        // Format "f" writes the number without an exponent, so Decimal('1E+3') is sent as "1000".
        // The server reads that as an exact decimal.
        bind_decimal_text(steal(PyObject_Format(o, py::str("f").ptr())), p, out);
    } else {
        bad_value(PyExc_TypeError, index, "cannot bind a value of type " + std::string(py::str(type_name(o))));
    }
}

// None binds nothing. str, bytes, bytearray and dict would pass as sequences or iterables and bind
// one character, byte or key each, so they are refused by name. out.source keeps the list or tuple
// from PySequence_Fast alive, because its items are borrowed.
void bind_values(py::handle values, Bound& out) {
    if (values.is_none()) return;
    PyObject* v = values.ptr();
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v) || PyDict_Check(v))
        kit::raise(PyExc_TypeError, "the values must be a sequence of values (a tuple or a list), not " +
                                        std::string(py::str(type_name(v))));
    py::object seq = steal(PySequence_Fast(v, "the values must be a sequence of values (a tuple or a list)"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    out.params.reserve(out.params.size() + static_cast<std::size_t>(n));
    out.source = seq;
    // Numbering continues after any params already in `out`, starting at 1.
    for (Py_ssize_t i = 0; i < n; ++i)
        bind_value(PySequence_Fast_GET_ITEM(seq.ptr(), i), out.params.size() + 1, out);
}

// ---------------------------------------------------------------------------------------------
// Rows to Python values
// ---------------------------------------------------------------------------------------------

py::list labels(const std::vector<Column>& cols) {
    // surrogateescape turns a label that is not valid UTF-8 into a str instead of an error.
    // PyList_SET_ITEM takes over the new reference.
    py::list out(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(cols[i].label.data(), static_cast<Py_ssize_t>(cols[i].label.size()),
                                           "surrogateescape");
        if (!s) fail();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), s);
    }
    return out;
}

namespace {

// A zero year, month or day has no Python date, so such values, 0000-00-00 among them, come back
// as None.
bool zero_date(const MYSQL_TIME& t) { return t.year == 0 || t.month == 0 || t.day == 0; }

// Returns a new reference, or null with a Python error set. `data` and `len` mean something only
// for the kinds stored in the arena.
PyObject* cell_value(const Column& col, const Cell& c, const Batch& b, PyObject* decimal_type) {
    if (c.null) Py_RETURN_NONE;
    const char* data = b.arena.data() + c.off;
    Py_ssize_t len = static_cast<Py_ssize_t>(c.len);
    switch (col.kind) {
        case Kind::Null:
            Py_RETURN_NONE;
        case Kind::Int:
            return PyLong_FromLongLong(c.i);
        case Kind::UInt:
            return PyLong_FromUnsignedLongLong(c.u);
        case Kind::Float: {
            // the shortest text that reads back as the same float, as the server shows it
            char buf[32];
            // A FLOAT column arrives as a 4-byte float. Widening 0.1f directly would give
            // 0.10000000149011612. to_chars writes "0.1" instead, and strtod reads that back as
            // 0.1. One byte of buf is kept for the terminator.
            auto r = std::to_chars(buf, buf + sizeof buf - 1, c.f);
            *r.ptr = '\0';
            return PyFloat_FromDouble(std::strtod(buf, nullptr));
        }
        case Kind::Double:
            return PyFloat_FromDouble(c.d);
        case Kind::Decimal: {
            PyObject* text = PyUnicode_DecodeUTF8(data, len, "strict");
            if (!text) return nullptr;
            // decimal_type is set because append_rows loads it whenever any column is Decimal.
            PyObject* d = PyObject_CallOneArg(decimal_type, text);
            Py_DECREF(text);
            return d;
        }
        case Kind::Text:
            return PyUnicode_DecodeUTF8(data, len, "strict");
        case Kind::Bytes:
            return PyBytes_FromStringAndSize(data, len);
        case Kind::Bit: {
            unsigned long long v = 0;
            // The bytes are taken big-endian, so b'\x01\x02' gives 258.
            for (Py_ssize_t i = 0; i < len; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
            return PyLong_FromUnsignedLongLong(v);
        }
        case Kind::Date:
            if (zero_date(c.t)) Py_RETURN_NONE;
            return PyDate_FromDate(static_cast<int>(c.t.year), static_cast<int>(c.t.month), static_cast<int>(c.t.day));
        case Kind::DateTime:
            if (zero_date(c.t)) Py_RETURN_NONE;
            return PyDateTime_FromDateAndTime(static_cast<int>(c.t.year), static_cast<int>(c.t.month),
                                              static_cast<int>(c.t.day), static_cast<int>(c.t.hour),
                                              static_cast<int>(c.t.minute), static_cast<int>(c.t.second),
                                              static_cast<int>(c.t.second_part));
        case Kind::Time: {
            // Days are counted too, so a TIME beyond 24 hours keeps its size. The sign is applied
            // to both parts, and PyDelta_FromDSU normalizes them. For example, -00:00:01.5 becomes
            // secs=-1 and us=-500000, which is timedelta(days=-1, seconds=86398,
            // microseconds=500000).
            long long secs = static_cast<long long>(c.t.day) * 86400 + static_cast<long long>(c.t.hour) * 3600 +
                             c.t.minute * 60 + c.t.second;
            long long us = static_cast<long long>(c.t.second_part);
            if (c.t.neg) {
                secs = -secs;
                us = -us;
            }
            return PyDelta_FromDSU(0, static_cast<int>(secs), static_cast<int>(us));
        }
    }
    // Reached only by a Kind value outside the switch.
    Py_RETURN_NONE;
}

}  // namespace

// Decimal is looked up at most once per batch, and only when some column needs it. Cells are
// row-major, so row r, column i is at r*n+i. When a cell fails, the rows already appended stay in
// `rows`.
void append_rows(py::list& rows, const std::vector<Column>& cols, const Batch& batch) {
    const std::size_t n = cols.size();
    py::object decimal_type;
    for (const Column& c : cols)
        if (c.kind == Kind::Decimal) {
            decimal_type = sys_module("decimal").attr("Decimal");
            break;
        }
    for (std::size_t r = 0; r < batch.rows; ++r) {
        py::object row = steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* v = cell_value(cols[i], batch.cells[r * n + i], batch, decimal_type.ptr());
            if (!v) fail();
            PyTuple_SET_ITEM(row.ptr(), static_cast<Py_ssize_t>(i), v);
        }
        if (PyList_Append(rows.ptr(), row.ptr()) < 0) fail();
    }
}

// ---------------------------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------------------------

py::object error_class() { return sys_module("pondrel.Connection").attr("Error"); }

namespace {

// MariaDB shows bytes it cannot print as \xHH.
std::string printable(const char* s, std::size_t n) {
    // Writes each byte outside printable ASCII the way the server shows it, so "a\nb" becomes
    // "a\x0Ab". redact can then find the value in a server message.
    std::string out;
    char hex[8];
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f) {
            out.push_back(static_cast<char>(c));
        } else {
            // Eight bytes hold "\xHH" and its terminator.
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// Text that cannot be encoded to UTF-8 is skipped without leaving a Python error set.
void add_text(std::vector<std::string>& out, py::handle s) {
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) {
        PyErr_Clear();
        return;
    }
    out.emplace_back(u, static_cast<std::size_t>(n));
}

// The ways the server may show one bound value in a message.
void value_texts(py::handle v, std::vector<std::string>& out) {
    // Collects every text form under which the server may echo the value: raw and escaped for text
    // and buffers, and 1 or 0 for bools, as they are bound.
    PyObject* o = v.ptr();
    if (o == Py_None) return;
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(o, &n);
        if (!u) {
            PyErr_Clear();
            return;
        }
        out.emplace_back(u, static_cast<std::size_t>(n));
        out.push_back(printable(u, static_cast<std::size_t>(n)));
        return;
    }
    if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
        Py_buffer view;
        if (PyObject_GetBuffer(o, &view, PyBUF_CONTIG_RO) < 0) {
            PyErr_Clear();
            return;
        }
        const char* b = static_cast<const char*>(view.buf);
        std::size_t n = static_cast<std::size_t>(view.len);
        out.emplace_back(b, n);
        out.push_back(printable(b, n));
        PyBuffer_Release(&view);
        return;
    }
    if (PyBool_Check(o)) {
        out.emplace_back(o == Py_True ? "1" : "0");
        return;
    }
    try {
        add_text(out, str_of(v));
        // A float gives both str and repr.
        if (PyFloat_Check(o)) add_text(out, steal(PyObject_Repr(o)));
        if (PyDateTime_Check(o) || PyDate_Check(o) || PyTime_Check(o)) {
            // Gives isoformat with its default separator and with a space. For a datetime it also
            // gives the form without microseconds.
            add_text(out, call_method(o, literal("isoformat")));
            if (PyDateTime_Check(o)) {
                add_text(out, call_method(o, literal("isoformat"), {py::str(" ")}));
                add_text(out, call_method(o, literal("strftime"), {py::str("%Y-%m-%d %H:%M:%S")}));
            }
        } else if (!PyLong_Check(o) && !PyFloat_Check(o) && !PyDelta_Check(o)) {
            // Every other bindable value that reaches this point is a Decimal, so it gets the same
            // "f" text that bind_value sent.
            add_text(out, steal(PyObject_Format(o, py::str("f").ptr())));  // a Decimal as bound
        }
    } catch (py::error_already_set&) {
        // a value that has no such text cannot show in the message either
    }
}

}  // namespace

// Before raising, every text form of every bound value is replaced in the message. If the values
// cannot be read as a sequence, the texts gathered so far are still used. The server's code and
// SQLSTATE are set on the exception as errno and sqlstate.
void raise_error(const DbError& e, py::handle values) {
    std::string message = e.message;
    if (!values.is_none()) {
        std::vector<std::string> texts;
        try {
            py::object seq = steal(PySequence_Fast(values.ptr(), ""));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) value_texts(PySequence_Fast_GET_ITEM(seq.ptr(), i), texts);
        } catch (py::error_already_set&) {
        }
        message = redact(std::move(message), std::move(texts));
    }
    py::object cls = error_class();
    py::object exc = cls(message);
    set_attr(exc, "errno", py::int_(e.code));
    set_attr(exc, "sqlstate", py::str(e.sqlstate));
    kit::raise_obj(exc);
}

// A str is encoded to UTF-8 and bytes are taken as they are. Any other type raises TypeError.
std::string sql_text(py::handle stmt) {
    if (PyUnicode_Check(stmt.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(stmt.ptr(), &n);
        if (!s) fail();
        return std::string(s, static_cast<std::size_t>(n));
    }
    if (PyBytes_Check(stmt.ptr())) return std::string(PyBytes_AS_STRING(stmt.ptr()), PyBytes_GET_SIZE(stmt.ptr()));
    kit::raise(PyExc_TypeError, "the statement must be text, not " + std::string(py::str(type_name(stmt))));
}

}  // namespace pondrel
