#pragma once

#include <pybind11/pybind11.h>

// Native providers and observers for the Python tests: see test_providers.cpp.
void def_test_providers(pybind11::module_& module);
