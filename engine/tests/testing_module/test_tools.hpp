#pragma once

#include <pybind11/pybind11.h>

// Tools given from Python, run by the built-in tool dispatch node: see test_tools.cpp.
void def_test_tools(pybind11::module_& module);
