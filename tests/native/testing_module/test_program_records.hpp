#pragma once

#include <pybind11/pybind11.h>

// Program records that only the program host makes (bundles, versions, activations, results and
// failures), for the Python tests of their classes: see test_program_records.cpp.
void def_test_program_records(pybind11::module_& module);
