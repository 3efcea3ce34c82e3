// The class's own members that other members call: their functions, remembered when the class
// is built, and the C++ bodies of the coroutines among them. A member that would call (or
// `await`) `self.<name>(...)` looks the name up as the call would (kit::MethodLookup); when that
// finds the class's own function it runs the body directly (a coroutine body as one coroutine
// with the caller), else it calls what it found.
#pragma once

#include "rpc.hpp"

namespace rpc {

struct OwnMembers {
    kit::OwnMethod handle_control;       // _handle_control
    kit::OwnMethod call_python_function; // callPythonFunction
    kit::OwnMethod worker_reply;         // WorkerReply
    kit::OwnMethod new_worker;           // NewWorker
    kit::OwnMethod local_call;           // localPythonFunctionCall
    kit::OwnMethod check_rate_limit;     // _check_rate_limit
    kit::OwnMethod validate_input;       // _validate_input
    kit::OwnMethod record_metrics;       // _record_metrics
    kit::OwnMethod prepare_stream;       // prepare_stream
    kit::OwnMethod send_serialized;      // sendSerializedMessage
};
OwnMembers& own_members();

// A member that is one method (see method_piece) whose function other members call directly.
template <const kit::Member& Row, kit::OwnMethod OwnMembers::*Slot>
void own_method_piece(kit::ClassBuilder& cls, py::module_& m) {
    method_piece<Row>(cls, m);
    own_members().*Slot = cls.own(Row.name);
}

namespace body {
kit::Coro handle_control(py::object self, py::object obj);
kit::Coro call_python_function(py::object self, py::object obj);
kit::Coro worker_reply(py::object self, py::object response);
kit::Coro new_worker(py::object self, py::object function);
// the plain members, with what their functions return when that is used
void record_metrics(py::handle self, py::handle funcName, py::handle started, py::handle ok);
py::object prepare_stream(py::handle self, py::handle returnValue);
void send_serialized(py::handle self, py::handle message, py::handle isBinary);
}  // namespace body

}  // namespace rpc
