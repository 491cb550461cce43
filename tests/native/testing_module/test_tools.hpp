#pragma once

#include <pybind11/pybind11.h>

// Native tools and the checks of wrapped native tools, for the Python tests: see test_tools.cpp.
void def_test_tools(pybind11::module_& module);
