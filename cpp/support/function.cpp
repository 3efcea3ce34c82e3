// Native functions that introspect, bind, decorate and pickle like Python functions.
#include "kit.hpp"

#include <structmember.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kit {
namespace {

// Native function object. The `vectorcall` member sits at `tp_vectorcall_offset`, so calls go
// straight to `fn_vectorcall`. The metadata members back the `__name__`, `__defaults__` and
// similar attributes, and the signature-shape members let binding run without touching the code
// object.
struct FnObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Always a str: `set_name` rejects anything else, including deletion.
    PyObject* name;
    // Always a str; used in every binding error message and in `__repr__` and `__reduce__`.
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* dict;
    PyObject* code;
    // `fn_vectorcall` tests this with `PyTuple_Check` each time, because `set_defaults` can
    // replace it with None.
    PyObject* defaults;     // tuple or None
    // Looked up by parameter name for each keyword-only slot left unbound; skipped when not a
    // dict.
    PyObject* kwdefaults;   // dict or None
    // May be null after `__annotations__` is set to None or deleted; `get_annotations` then
    // recreates an empty dict.
    PyObject* annotations;  // dict
    // Opaque value handed to `impl` in every `Call`; None when no capture was given.
    PyObject* capture;
    PyObject* weakreflist;
    // Receives a `Call` whose argument array holds exactly one entry per parameter slot, in the
    // order described at `slot_of`.
    Impl impl;
    // the shape of the signature, read from the code object
    Py_ssize_t argcount;
    // Leading parameters that may not be bound by keyword; keyword lookup starts at this index.
    Py_ssize_t posonly;
    // Keyword-only parameters; their names follow the positional ones in `varnames`, but their
    // slots come after the `*args` slot.
    Py_ssize_t kwonly;
    bool varargs;
    bool varkw;
    PyObject* varnames;  // tuple of parameter names, owned
};

// Declared ahead so `is_function` and `function` can use the lazily built type.
PyTypeObject* fn_type();

// ---- argument binding, with CPython 3.11's error texts ----

std::string utf8(PyObject* s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) fail();
    return std::string(p, n);
}

std::string repr_text(PyObject* o) {
    py::object r = py::reinterpret_steal<py::object>(PyObject_Repr(o));
    if (!r) fail();
    return utf8(r.ptr());
}

// Sets TypeError and then calls `fail`; the `[[noreturn]]` promise relies on `fail` never
// returning.
[[noreturn]] void type_error(const std::string& text) {
    PyErr_SetString(PyExc_TypeError, text.c_str());
    fail();
}

// Collects the reprs of unbound names in `[from, to)`, so each appears quoted. Two names are
// joined with "and"; three become "'a', 'b', and 'c'". It returns without raising when every slot
// is bound, which lets callers invoke it unconditionally.
void missing_arguments(FnObject* f, PyObject** locals, Py_ssize_t from, Py_ssize_t to, const char* kind) {
    std::vector<std::string> names;
    for (Py_ssize_t i = from; i < to; ++i)
        if (!locals[i]) names.push_back(repr_text(PyTuple_GET_ITEM(f->varnames, i)));
    if (names.empty()) return;
    std::string list;
    if (names.size() == 1) {
        list = names[0];
    } else if (names.size() == 2) {
        list = names[0] + " and " + names[1];
    } else {
        for (size_t i = 0; i + 1 < names.size(); ++i) list += names[i] + ", ";
        list += "and " + names.back();
    }
    type_error(utf8(f->qualname) + "() missing " + std::to_string(names.size()) + " required " + kind +
               " argument" + (names.size() == 1 ? "" : "s") + ": " + list);
}

// Reproduces CPython's "takes N positional arguments" text. Example: `def f(a, b=1)` called as
// `f(1, 2, 3)` gives "f() takes from 1 to 2 positional arguments but 3 were given". With a bound
// keyword-only argument the text gains " positional arguments (and 1 keyword-only argument)".
void too_many_positional(FnObject* f, PyObject** locals, Py_ssize_t given) {
    Py_ssize_t ndefaults = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
    Py_ssize_t kwonly_given = 0;
    for (Py_ssize_t i = f->argcount; i < f->argcount + f->kwonly; ++i) {
        // Parameter index `i` counts from `argcount` among names, but its slot is one further
        // along when a `*args` slot sits between.
        Py_ssize_t slot = i + (f->varargs ? 1 : 0);
        if (locals[slot]) ++kwonly_given;
    }
    std::string sig;
    bool plural;
    if (ndefaults) {
        sig = "from " + std::to_string(f->argcount - ndefaults) + " to " + std::to_string(f->argcount);
        plural = true;
    } else {
        sig = std::to_string(f->argcount);
        plural = f->argcount != 1;
    }
    std::string kwonly_sig;
    if (kwonly_given)
        kwonly_sig = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                     std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    type_error(utf8(f->qualname) + "() takes " + sig + " positional argument" + (plural ? "s" : "") + " but " +
               std::to_string(given) + kwonly_sig + " " + (given == 1 && !kwonly_given ? "was" : "were") + " given");
}

// Slot of a parameter in the bound array: positional params, [*args], kw-only params, [**kw].
inline Py_ssize_t slot_of(FnObject* f, Py_ssize_t var_index) {
    // Example: with `argcount` 2 and `*args`, the first keyword-only parameter (var index 2) lands
    // in slot 3, because slot 2 holds the `*args` tuple.
    return var_index < f->argcount ? var_index : var_index + (f->varargs ? 1 : 0);
}

PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    try {
        // Fast paths apply only to signatures with plain positional-or-keyword parameters, where
        // the vectorcall array can serve as the bound array itself.
        if (!f->varargs && !f->varkw && f->kwonly == 0) {
            // Exact positional count and no keywords: `args` already is one value per parameter.
            if (!kwnames && nargs == f->argcount) {
                Call c{args, nargs, self, f->capture};
                return f->impl(c).release().ptr();
            }
            // every parameter given, the last ones by keyword in their own order (`ok=True`):
            // the arguments already stand in parameter order
            if (kwnames && nargs + PyTuple_GET_SIZE(kwnames) == f->argcount && nargs >= f->posonly) {
                bool in_order = true;
                for (Py_ssize_t k = 0; in_order && k < PyTuple_GET_SIZE(kwnames); ++k)
                    in_order = PyTuple_GET_ITEM(kwnames, k) == PyTuple_GET_ITEM(f->varnames, nargs + k);
                if (in_order) {
                    Call c{args, f->argcount, self, f->capture};
                    return f->impl(c).release().ptr();
                }
            }
        }
        // One slot per positional and keyword-only parameter, plus one each for the `*args` tuple
        // and the `**kw` dict when present.
        const Py_ssize_t total = f->argcount + f->kwonly + (f->varargs ? 1 : 0) + (f->varkw ? 1 : 0);
        // bound arguments: on the stack for the usual small signatures
        PyObject* small[16];
        std::vector<PyObject*> large;
        PyObject** locals = small;
        // Signatures with more than 16 slots switch to heap storage.
        if (total > 16) {
            large.resize(total);
            locals = large.data();
        }
        // A null slot means "not yet bound". The duplicate, missing and default checks below all
        // depend on this.
        std::fill(locals, locals + total, nullptr);
        // These two own the only references created here. They live until the end of the try
        // block, so `impl` sees them alive; every other slot is borrowed from the caller or the
        // function.
        py::object varargs_tuple, kwdict_owned;  // references created here (*args, **kw)
        PyObject* kwdict = nullptr;
        if (f->varkw) {
            kwdict_owned = py::dict();
            kwdict = kwdict_owned.ptr();
            // The `**kw` dict always takes the last slot.
            locals[total - 1] = kwdict;
        }
        // Only the first `min(nargs, argcount)` positional values go to named slots; any surplus
        // goes to `*args` or triggers `too_many_positional`.
        Py_ssize_t n = nargs < f->argcount ? nargs : f->argcount;
        for (Py_ssize_t i = 0; i < n; ++i) locals[i] = args[i];
        if (f->varargs) {
            Py_ssize_t extra = nargs > f->argcount ? nargs - f->argcount : 0;
            varargs_tuple = py::reinterpret_steal<py::object>(PyTuple_New(extra));
            if (!varargs_tuple) fail();
            for (Py_ssize_t i = 0; i < extra; ++i) {
                Py_INCREF(args[f->argcount + i]);
                PyTuple_SET_ITEM(varargs_tuple.ptr(), i, args[f->argcount + i]);
            }
            locals[f->argcount] = varargs_tuple.ptr();
        }
        if (kwnames) {
            Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* value = args[nargs + k];
                // Keyword names are checked one by one, before any lookup is attempted on that
                // name.
                if (!PyUnicode_Check(key)) type_error(utf8(f->qualname) + "() keywords must be strings");
                Py_ssize_t found = -1;
                const Py_ssize_t end = f->argcount + f->kwonly;
                // An identity search first, since keyword names are normally the same interned
                // strings as the code object's names. Equality comparison at the next step is the
                // fallback.
                for (Py_ssize_t j = f->posonly; j < end; ++j)
                    if (PyTuple_GET_ITEM(f->varnames, j) == key) { found = j; break; }
                if (found < 0) {
                    for (Py_ssize_t j = f->posonly; j < end; ++j) {
                        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->varnames, j), key, Py_EQ);
                        if (eq < 0) fail();
                        if (eq) { found = j; break; }
                    }
                }
                if (found < 0) {
                    // An unmatched name, including a positional-only one, goes into `**kw` when
                    // that exists, as Python allows `def f(a, /, **kw)` to take `f(1, a=2)`.
                    if (kwdict) {
                        if (PyDict_SetItem(kwdict, key, value) < 0) fail();
                        continue;
                    }
                    // Without `**kw`, the message depends on whether the unmatched name is a
                    // positional-only parameter.
                    bool posonly_name = false;
                    for (Py_ssize_t j = 0; j < f->posonly; ++j) {
                        int eq = PyObject_RichCompareBool(PyTuple_GET_ITEM(f->varnames, j), key, Py_EQ);
                        if (eq < 0) fail();
                        if (eq) { posonly_name = true; break; }
                    }
                    if (posonly_name)
                        type_error(utf8(f->qualname) +
                                   "() got some positional-only arguments passed as keyword arguments: '" +
                                   utf8(key) + "'");
                    type_error(utf8(f->qualname) + "() got an unexpected keyword argument '" + utf8(key) + "'");
                }
                Py_ssize_t slot = slot_of(f, found);
                // The slot is already filled, either positionally or by a repeated keyword.
                if (locals[slot])
                    type_error(utf8(f->qualname) + "() got multiple values for argument '" + utf8(key) + "'");
                locals[slot] = value;
            }
        }
        // Runs after keywords are bound, so that `too_many_positional` can count the keyword-only
        // arguments that were given.
        if (nargs > f->argcount && !f->varargs) too_many_positional(f, locals, nargs);
        // Required positionals are reported before defaults fill in. Example: `argcount` 3 with 2
        // defaults gives `m = 1`. With `nargs = 0`, slot 0 must be bound by keyword, and slots 1
        // and 2 take `defaults[0]` and `defaults[1]` if still empty.
        if (nargs < f->argcount) {
            Py_ssize_t ndefaults = PyTuple_Check(f->defaults) ? PyTuple_GET_SIZE(f->defaults) : 0;
            Py_ssize_t m = f->argcount - ndefaults;
            missing_arguments(f, locals, nargs, m, "positional");
            for (Py_ssize_t i = m > nargs ? m : nargs; i < f->argcount; ++i)
                if (!locals[i]) locals[i] = PyTuple_GET_ITEM(f->defaults, i - m);
        }
        if (f->kwonly) {
            // kw-only slots are contiguous after positional (+ *args)
            Py_ssize_t base = f->argcount + (f->varargs ? 1 : 0);
            bool missing = false;
            for (Py_ssize_t i = 0; i < f->kwonly; ++i) {
                if (locals[base + i]) continue;
                PyObject* name = PyTuple_GET_ITEM(f->varnames, f->argcount + i);
                // `kwdefaults` may be None, in which case every unbound keyword-only parameter
                // counts as missing.
                if (PyDict_Check(f->kwdefaults)) {
                    // Borrowed reference; a null return is either "absent" or an error, told apart
                    // by `PyErr_Occurred`.
                    PyObject* d = PyDict_GetItemWithError(f->kwdefaults, name);
                    if (d) { locals[base + i] = d; continue; }
                    if (PyErr_Occurred()) fail();
                }
                missing = true;
            }
            if (missing) {
                // report the missing ones by name, in order
                std::vector<PyObject*> view(f->argcount + f->kwonly, nullptr);
                for (Py_ssize_t i = 0; i < f->kwonly; ++i) view[f->argcount + i] = locals[base + i];
                missing_arguments(f, view.data(), f->argcount, f->argcount + f->kwonly, "keyword-only");
            }
        }
        // defaults and kwdefaults are borrowed from the function, which outlives the call
        Call c{locals, total, self, f->capture};
        // `release` hands the result's reference to the interpreter as the vectorcall return
        // value.
        return f->impl(c).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (py::builtin_exception& e) {
        e.set_error();
        return nullptr;
    } catch (std::exception& e) {
        // Any other standard exception becomes a RuntimeError carrying its `what()` text.
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

// ---- the type ----

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    // Reports every reference that can take part in a cycle. `varnames` holds only name strings
    // and is left out.
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->dict);
    Py_VISIT(f->code);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->capture);
    return 0;
}

// Breaks cycles by dropping the mutable references. `name`, `qualname`, `code` and `varnames` stay
// until `fn_dealloc`, so the binding code and repr still find them.
int fn_clear(PyObject* self) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->capture);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    return 0;
}

void fn_dealloc(PyObject* self) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    // Untracking comes first so the collector never visits a half-torn-down object.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    Py_CLEAR(f->varnames);
    PyObject_GC_Del(self);
}

// Accessed on a class (no instance), the function itself is returned; on an instance, a bound
// method that prepends the instance.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

// Pickle treats a returned string as the name of a global to look up in the object's `__module__`.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    // pickled by reference, as Python functions are: module + qualified name
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_INCREF(f->qualname);
    return f->qualname;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// One getter per member, chosen by the pointer-to-member template argument; a null member reads as
// None.
template <PyObject* FnObject::*Field>
PyObject* get_field(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FnObject*>(self)->*Field;
    if (!v) v = Py_None;
    Py_INCREF(v);
    return v;
}

// Deletion arrives as a null `value` and is rejected with the same TypeError as a non-string.
int set_str(PyObject* self, PyObject* value, PyObject* FnObject::*field, const char* what) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<FnObject*>(self)->*field, value);
    return 0;
}
int set_name(PyObject* s, PyObject* v, void*) { return set_str(s, v, &FnObject::name, "__name__"); }
int set_qualname(PyObject* s, PyObject* v, void*) { return set_str(s, v, &FnObject::qualname, "__qualname__"); }

// Deletion stores None rather than leaving the member null.
int set_any(PyObject* self, PyObject* value, PyObject* FnObject::*field) {
    if (!value) value = Py_None;
    Py_INCREF(value);
    Py_SETREF(reinterpret_cast<FnObject*>(self)->*field, value);
    return 0;
}
int set_doc(PyObject* s, PyObject* v, void*) { return set_any(s, v, &FnObject::doc); }
int set_module(PyObject* s, PyObject* v, void*) { return set_any(s, v, &FnObject::module); }

// None and deletion both end up as None through `set_any`; only tuples are accepted otherwise.
int set_defaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return set_any(self, value, &FnObject::defaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return set_any(self, value, &FnObject::kwdefaults);
}
// Creates an empty dict on first read after a reset, and keeps it, so later reads return the same
// dict.
PyObject* get_annotations(PyObject* self, void*) {
    FnObject* f = reinterpret_cast<FnObject*>(self);
    if (!f->annotations) f->annotations = PyDict_New();
    Py_XINCREF(f->annotations);
    return f->annotations;
}
// None or deletion leaves the member null; the next read makes a fresh empty dict.
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    FnObject* f = reinterpret_cast<FnObject*>(self);
    Py_XINCREF(value);
    Py_XSETREF(f->annotations, value);
    return 0;
}

// `__code__` has no setter, so the signature shape computed from it in `function` cannot drift
// from it.
PyGetSetDef fn_getset[] = {
    {"__name__", get_field<&FnObject::name>, set_name, nullptr, nullptr},
    {"__qualname__", get_field<&FnObject::qualname>, set_qualname, nullptr, nullptr},
    {"__module__", get_field<&FnObject::module>, set_module, nullptr, nullptr},
    {"__doc__", get_field<&FnObject::doc>, set_doc, nullptr, nullptr},
    {"__code__", get_field<&FnObject::code>, nullptr, nullptr, nullptr},
    {"__defaults__", get_field<&FnObject::defaults>, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_field<&FnObject::kwdefaults>, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static, process-lifetime type. `Py_TPFLAGS_METHOD_DESCRIPTOR` lets the interpreter call it as
// a method without building a bound-method object. `tp_call` reroutes ordinary calls through the
// vectorcall slot.
PyTypeObject* make_fn_type() {
    static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "corvane.native_function";
    t.tp_basicsize = sizeof(FnObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_vectorcall_offset = offsetof(FnObject, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_dealloc = fn_dealloc;
    t.tp_traverse = fn_traverse;
    t.tp_clear = fn_clear;
    t.tp_descr_get = fn_descr_get;
    t.tp_repr = fn_repr;
    t.tp_getset = fn_getset;
    t.tp_methods = fn_methods;
    t.tp_dictoffset = offsetof(FnObject, dict);
    t.tp_weaklistoffset = offsetof(FnObject, weakreflist);
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    if (PyType_Ready(&t) < 0) fail();
    return &t;
}

// Built on first use; every later call returns the same type.
PyTypeObject* fn_type() {
    // PyTypeObject is static data, not a py::object: it lives with the process.
    static PyTypeObject* t = make_fn_type();
    return t;
}

}  // namespace

namespace detail {
// Hands out new references that the caller owns; `fn` must be an object for which `is_function`
// holds, as it is cast without checking.
void function_names(PyObject* fn, PyObject** name, PyObject** qualname, PyObject** code) {
    FnObject* f = reinterpret_cast<FnObject*>(fn);
    *name = Py_NewRef(f->name);
    *qualname = Py_NewRef(f->qualname);
    *code = Py_NewRef(f->code);
}
}  // namespace detail

// Compares the exact type, so only objects built by `function` match.
bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == fn_type(); }

// `params` is pasted verbatim into Python source. For example, "f" with "a, b=1, *, c" compiles to
// "def f(a, b=1, *, c):\n    pass\n". Default expressions are therefore evaluated once, here, in a
// fresh namespace.
py::object function(const char* name, const char* params, Impl impl, const FnOpts& opts) {
    // The signature is compiled once into a real code object; the stub's body never runs.
    std::string src = std::string(opts.coroutine ? "async def " : "def ") + name + "(" + params + "):\n    pass\n";
    py::dict ns;
    // Gives the evaluated default and annotation expressions access to the builtins.
    ns["__builtins__"] = py::module_::import("builtins");
    py::object code = py::reinterpret_steal<py::object>(
        Py_CompileString(src.c_str(), opts.module ? opts.module : "<corvane>", Py_file_input));
    if (!code) fail();
    py::object r = py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), ns.ptr(), ns.ptr()));
    if (!r) fail();
    py::object stub = ns[name];
    const char* qualname = opts.qualname ? opts.qualname : name;
    // The code object carries the chosen qualified name, while the rest of the stub's code is
    // kept.
    py::object fcode = stub.attr("__code__").attr("replace")(py::arg("co_qualname") = qualname);

    // Created untracked; the collector sees it only after every member is set.
    FnObject* f = PyObject_GC_New(FnObject, fn_type());
    if (!f) fail();
    f->vectorcall = fn_vectorcall;
    f->name = py::str(name).release().ptr();
    f->qualname = py::str(qualname).release().ptr();
    f->module = opts.module ? py::str(opts.module).release().ptr() : py::none().release().ptr();
    f->doc = opts.doc ? py::str(opts.doc).release().ptr() : py::none().release().ptr();
    f->dict = nullptr;
    f->code = fcode.release().ptr();
    // Taken from the stub, so defaults written in `params` become ordinary `__defaults__` and
    // `__kwdefaults__` that callers may later replace.
    f->defaults = py::object(stub.attr("__defaults__")).release().ptr();
    f->kwdefaults = py::object(stub.attr("__kwdefaults__")).release().ptr();
    f->annotations = py::object(stub.attr("__annotations__")).release().ptr();
    f->capture = (opts.capture ? opts.capture : py::none()).inc_ref().ptr();
    f->weakreflist = nullptr;
    f->impl = impl;
    // Set to null before `keep` takes ownership, so a failure in the casts below deallocates a
    // fully initialised object.
    f->varnames = nullptr;
    py::object keep = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
    py::handle c(f->code);
    // The signature shape is read once from the code object; `fn_vectorcall` relies only on these
    // cached counts and flags.
    int flags = c.attr("co_flags").cast<int>();
    f->argcount = c.attr("co_argcount").cast<Py_ssize_t>();
    f->posonly = c.attr("co_posonlyargcount").cast<Py_ssize_t>();
    f->kwonly = c.attr("co_kwonlyargcount").cast<Py_ssize_t>();
    f->varargs = flags & CO_VARARGS;
    f->varkw = flags & CO_VARKEYWORDS;
    f->varnames = py::object(c.attr("co_varnames")).release().ptr();  // owned: 3.11 builds it on access
    // Tracking starts only now, when every member the traverse function visits is set.
    PyObject_GC_Track(keep.ptr());
    return keep;
}

}  // namespace kit
