// Call admission: the checks a call passes before it runs, in this order, each refusal answered
// to the client with its error message:
//   1. validation (_validate_input): "Invalid input: <reason>";
//   2. the per-name rate limit (_check_rate_limit): "Rate limit exceeded for function <name>.
//      Please try again later.";
//   3. the login gate of a function registered with requires_auth (_is_authenticated):
//      "Access denied! Login required."
// A call frame passes all three at once (admission.cpp); an upload announce passes the first two
// when it is announced and the login gate when its blob arrives.
#pragma once

#include "rpc.hpp"

namespace rpc {

// Where the message came in.
enum class Road { call, upload };

struct Admitted {
    py::object name;   // the call's funcName
    py::object entry;  // its registry entry, or None (calls only)
    // The clock reading of the class's own rate-limit check, when nothing read the clock again
    // after it (only the registry lookup lies between: the login gate did not ask the session).
    py::object admitted_at;
};

// Run the checks of `road` on the message `obj`; false when one refused it (the refusal is sent).
// `call_id` is the message's callId when the caller has read it already (else it is read from
// `obj` when a refusal needs it).
bool admit(py::handle self, py::handle obj, py::handle call_id, Road road, Admitted& out);

// The login gate alone, for the function `name` with registry entry `entry` (None when it is not
// registered); false when it refused the call (the refusal is sent).
bool pass_login_gate(py::handle self, py::handle entry, py::handle name, py::handle call_id);

// time.time() of the rate limiter's clock, looked up when the call runs.
py::object clock_now();

// The rate-limit check (rate_limit.cpp); `admitted_at` receives its clock reading when it admits
// the call.
bool check_rate_limit(py::handle self, py::handle name, py::object* admitted_at = nullptr);

// The class's own _validate_input (raises ValueError with the reason) and _is_authenticated.
py::object validate_input(py::handle self, py::handle obj);
py::object is_authenticated(py::handle self);

}  // namespace rpc
