// corvane.websocket.corvane: decorators, class decoration, server start and access decorators.
//
// Every item is defined by one of the define_* functions below, called in order by module.cpp.
// This module writes only to the root logger, through the logging module's own functions.
#pragma once

#include "kit.hpp"

namespace boot {
namespace py = pybind11;
using namespace kit::pyops;

inline constexpr const char* kModuleName = "corvane.websocket.corvane";

// The module object (borrowed; it lives as long as the interpreter).
py::module_ module();
void set_module(py::module_& m);

// logging.debug(msg) / logging.info(msg) on the root logger, looked up when called.
void root_debug(py::handle msg);
void root_info(py::handle msg);

// Options for a native function of this module.
kit::FnOpts fn_opts(const char* qualname = nullptr, py::object capture = {});

// The run / run_ssl methods that corvane_class installs, serving `cls`.
py::object make_run(py::handle cls);
py::object make_run_ssl(py::handle cls);

void define_decorators(py::module_& m);   // PLUGINS, marks, corvane_func, corvane_method
void define_class_decoration(py::module_& m);  // corvane_class
void define_server(py::module_& m);       // accept, accept_offer, SafariEnabledServerFactory
void define_access(py::module_& m);       // corvane_login_required, corvane_permitted_to

}  // namespace boot
