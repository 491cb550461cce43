#pragma once

#include <pybind11/pybind11.h>

// Node inputs, graph states, node contexts and native tools for the Python tests: see
// test_node_views.cpp.
void def_test_node_views(pybind11::module_& module);
