#pragma once

#include <pybind11/pybind11.h>

// Run records and real graph runs for the Python tests: see graph_runs.cpp.
void def_graph_runs(pybind11::module_& module);
