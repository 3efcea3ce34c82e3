// Call admission (see admission.hpp): _validate_input, _is_authenticated and the one sequence of
// checks that calls and upload announces pass.
#include "admission.hpp"
#include "entry_fields.hpp"
#include "own_members.hpp"
#include "args.hpp"

#include <string>

namespace rpc {
namespace {
using namespace kit::pyops;

// Interned Python strings used as attribute, method and key names, built once and shared through
// rpc::names.
struct Names {
    PyObject* funcName = interned("funcName");
    PyObject* callId = interned("callId");
    PyObject* args = interned("args");
    PyObject* lower = interned("lower");
    PyObject* warning = interned("warning");
    PyObject* error = interned("error");
    // The attribute of the connection whose isLoggedIn answers is_authenticated.
    PyObject* Haldimer = interned("Haldimer");
    PyObject* isLoggedIn = interned("isLoggedIn");
    PyObject* switcher = interned("switcher");
    PyObject* is_authenticated = interned("_is_authenticated");
    PyObject* safe_send_error = interned("_safe_send_error");
    PyObject* unknown = interned("unknown");
};
inline const Names& N() { return rpc::names<Names>(); }

// Name patterns refused in the names of unregistered functions (matched lower-cased).
const char* const kRefusedPatterns[] = {"__", "eval", "exec", "compile", "import"};
// This value must stay equal to the 256 written into the "too long" error text.
constexpr Py_ssize_t kMaxNameLength = 256;

// Calls the given level method (warning, error) on the module's logger with one message.
void log_at(PyObject* level_method, py::handle msg) { call_method(this_module.logger(), level_method, {msg}); }

// self._safe_send_error(name, call_id, text, True)
void refuse(py::handle self, py::handle name, py::handle call_id, py::handle text) {
    // Every refusal passes True as the fourth argument of _safe_send_error.
    call_method(self, N().safe_send_error, {name, call_id, text, py::handle(Py_True)});
}

// Raises a Python ValueError through error_already_set; admit catches exactly ValueError and turns
// its text into an "Invalid input" refusal.
[[noreturn]] void raise_value_error(py::handle text) {
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw py::error_already_set();
}

// Whether the lower-cased name holds one of the refused patterns.
bool has_refused_pattern(py::handle name) {
    // Fast path for an exact ASCII str: only A-Z is lowered, which matches str.lower() for ASCII;
    // for example "Exec_Job" becomes "exec_job", which holds "exec". Subclasses and non-ASCII
    // strings take the Python lower() path below.
    if (PyUnicode_CheckExact(name.ptr()) && PyUnicode_IS_ASCII(name.ptr())) {
        std::string lowered(reinterpret_cast<const char*>(PyUnicode_DATA(name.ptr())),
                            PyUnicode_GET_LENGTH(name.ptr()));
        for (char& ch : lowered)
            if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
        for (const char* p : kRefusedPatterns)
            if (lowered.find(p) != std::string::npos) return true;
        return false;
    }
    py::object lowered = call_method(name, N().lower);
    for (const char* p : kRefusedPatterns)
        if (contains(lowered, py::str(p))) return true;
    return false;
}

// ---- members ------------------------------------------------------------------------------------

constexpr kit::Signature kIsAuthenticatedSig{"self"};
py::object is_authenticated_impl(kit::Call& c) { return is_authenticated(kit::arg<kIsAuthenticatedSig, "self">(c)); }
constexpr kit::Signature kValidateInputSig{"self, obj"};
py::object validate_input_impl(kit::Call& c) {
    auto [self, obj] = kit::args<kValidateInputSig, "self", "obj">(c);
    return validate_input(self, obj);
}

constexpr kit::Member kIsAuthenticatedMember{"_is_authenticated", kIsAuthenticatedSig, is_authenticated_impl};
constexpr kit::Member kValidateInputMember{"_validate_input", kValidateInputSig, validate_input_impl};

// The login gate; `id()` answers the callId for a refusal; `asked` tells whether the session was
// asked (which reads the clock again).
template <class Id>
bool login_gate(py::handle self, py::handle entry, py::handle name, Id&& id, bool& asked) {
    if (entry.is_none() || !truth(entry_field(entry, EntryField::requires_auth))) return true;
    asked = true;
    // _is_authenticated is called as a method, so an override in a subclass is honoured.
    if (truth(call_method(self, N().is_authenticated))) return true;
    // The callId is fetched through id() only here, when a refusal actually has to be sent.
    refuse(self, name, id(), py::str("Access denied! Login required."));
    return false;
}

}  // namespace

py::object validate_input(py::handle self, py::handle obj) {
    // The checks run in this order and the first failure gives the reason; for example
    // {"funcName": 5} fails as "'funcName' must be a string".
    if (!PyDict_Check(obj.ptr())) raise_value_error(py::str("RPC call must be a dictionary"));
    py::object name = item_if_present(obj, N().funcName);
    if (!name) raise_value_error(py::str("RPC call must include 'funcName'"));
    if (!PyUnicode_Check(name.ptr())) raise_value_error(py::str("'funcName' must be a string"));
    // The length counts characters of the str, so a 257-character name is refused.
    if (length(name) > kMaxNameLength)
        raise_value_error(py::str("'funcName' is too long (max 256 characters)"));
    py::object args = item_if_present(obj, N().args);
    // A missing "args" passes; a present one must be a dict.
    if (args && !PyDict_Check(args.ptr()))
        raise_value_error(py::str("'args' must be a dictionary"));
    // A name holding a refused pattern passes with only a warning when it is registered in
    // switcher (e.g. a registered "import_csv"); an unregistered one is logged and refused.
    if (has_refused_pattern(name)) {
        if (contains(get_attr(self, N().switcher), name)) {
            log_at(N().warning, cat({py::str("Potentially dangerous function name detected: "), name}));
        } else {
            log_at(N().warning, cat({py::str("Blocked dangerous unregistered function name: "), name}));
            raise_value_error(cat({py::str("Function name not allowed: "), name}));
        }
    }
    // Success always returns True; every failure is a raised ValueError.
    return py::bool_(true);
}

py::object is_authenticated(py::handle self) {
    // A missing or None Haldimer answers False without raising; otherwise isLoggedIn's result is
    // returned as is, not converted to bool.
    py::object s = find_attr(self, N().Haldimer);
    if (!s || s.is_none()) return py::bool_(false);
    return call_method(s, N().isLoggedIn);
}

bool pass_login_gate(py::handle self, py::handle entry, py::handle name, py::handle call_id) {
    bool asked = false;
    // The gate's `asked` result is not needed here, so it is discarded.
    return login_gate(self, entry, name, [&] { return py::reinterpret_borrow<py::object>(call_id); }, asked);
}

bool admit(py::handle self, py::handle obj, py::handle call_id, Road road, Admitted& out) {
    // the message's callId, read when a refusal needs it
    auto id = [&]() -> py::object {
        if (call_id) return py::reinterpret_borrow<py::object>(call_id);
        return get(obj, N().callId);
    };

    // 1. validation
    py::object invalid;
    // When self's _validate_input is this module's own member, the C++ function is called
    // directly; an override is called through Python. Only ValueError becomes a refusal, and any
    // other exception leaves admit.
    try {
        kit::MethodLookup validator(self, own_members().validate_input);
        if (validator.own())
            validate_input(self, obj);
        else
            validator.call({obj});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        invalid = kit::exc_value(e);
    }
    if (invalid) {
        py::object text = str_of(invalid);
        // On the call road the message may not even be a dict, so funcName and callId are read
        // only for a dict, with "unknown" and None otherwise; only this road logs the failure.
        if (road == Road::call) {
            log_at(N().error, cat({py::str("Input validation failed: "), text}));
            bool is_map = PyDict_Check(obj.ptr());
            refuse(self, is_map ? get(obj, N().funcName, N().unknown) : py::object(py::str("unknown")),
                   is_map ? id() : py::none(), cat({py::str("Invalid input: "), text}));
        } else {
            refuse(self, get(obj, N().funcName, N().unknown), id(), cat({py::str("Invalid input: "), text}));
        }
        return false;
    }

    // 2. the rate limit
    out.name = get_item(obj, N().funcName);
    kit::MethodLookup limiter(self, own_members().check_rate_limit);
    // Only the class's own limiter fills admitted_at; an overridden one leaves it empty, and
    // dispatch then reads the clock itself.
    bool admitted = limiter.own() ? check_rate_limit(self, out.name, &out.admitted_at)
                                  : truth(limiter.call({out.name}));
    if (!admitted) {
        // an upload's announce writes the name as str() does
        py::object shown = road == Road::call ? out.name : str_of(out.name);
        refuse(self, out.name, id(),
               cat({py::str("Rate limit exceeded for function "), shown, py::str(". Please try again later.")}));
        return false;
    }
    if (road == Road::upload) return true;  // the login gate waits for the blob

    // 3. the login gate
    out.entry = get(get_attr(self, N().switcher), out.name);
    bool asked = false;
    bool passed = login_gate(self, out.entry, out.name, id, asked);
    // Asking the session takes time, so the reading taken by the rate limiter no longer marks the
    // call's start and is dropped; dispatch then reads the clock again.
    if (asked) out.admitted_at = py::object();
    return passed;
}

}  // namespace rpc

KIT_PIECE(rpc::members(), rpc::kIsAuthenticatedMember.name, rpc::method_piece<rpc::kIsAuthenticatedMember>);
// The own-method piece ties _validate_input to OwnMembers::validate_input, which is what the
// MethodLookup in admit compares against to pick the direct C++ call.
KIT_PIECE(rpc::members(), rpc::kValidateInputMember.name,
          (rpc::own_method_piece<rpc::kValidateInputMember, &rpc::OwnMembers::validate_input>));
