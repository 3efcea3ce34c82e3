// corvane.websocket.corvane: decorators, class decoration, server start and access decorators.
//
// Each source defines its items as a named piece of the module's assembly; module.cpp declares the
// order in which the pieces are defined. This module writes only to the root logger, through the
// logging module's own functions.
#pragma once

#include "args.hpp"
#include "kit.hpp"
#include "members.hpp"
#include "module_state.hpp"

namespace boot {
namespace py = pybind11;
using namespace kit::pyops;

inline constinit kit::ModuleState this_module{"corvane.websocket.corvane"};

// The pieces of the module, each defining its items on the module.
using PieceFn = void (*)(py::module_&);
kit::Assembly<PieceFn>& pieces();

// logging.debug(msg) / logging.info(msg) on the root logger, looked up when called.
void root_debug(py::handle msg);
void root_info(py::handle msg);

// A native function this module makes while it runs (a closure): the member's name, parameters,
// implementation and docstring, with its qualified name and what it captures.
py::object closure(const kit::Member& member, const char* qualname, py::object capture);

// The run / run_ssl methods that corvane_class installs, serving `cls`.
py::object make_run(py::handle cls);
py::object make_run_ssl(py::handle cls);

}  // namespace boot
