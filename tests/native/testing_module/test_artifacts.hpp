#pragma once

#include <pybind11/pybind11.h>

// A scripted artifact provider, for the Python tests: see test_artifacts.cpp.
void def_test_artifacts(pybind11::module_& module);
