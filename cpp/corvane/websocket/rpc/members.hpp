// The class's own coroutine members that other members await: their functions, remembered when
// the class is built, and their C++ bodies. A member that would `await self.<name>(...)` looks
// the name up as the call would (kit::MethodLookup); when that finds the class's own function it
// awaits the body directly, as one coroutine with the caller, else it calls what it found.
#pragma once

#include "rpc.hpp"

namespace rpc {

struct OwnMembers {
    kit::OwnMethod handle_control;       // _handle_control
    kit::OwnMethod call_python_function; // callPythonFunction
    kit::OwnMethod worker_reply;         // WorkerReply
    kit::OwnMethod new_worker;           // NewWorker
    kit::OwnMethod local_call;           // localPythonFunctionCall
};
OwnMembers& own_members();

namespace body {
kit::Coro handle_control(py::object self, py::object obj);
kit::Coro call_python_function(py::object self, py::object obj);
kit::Coro worker_reply(py::object self, py::object response);
kit::Coro new_worker(py::object self, py::object function);
}  // namespace body

}  // namespace rpc
