#pragma once

#include <pybind11/pybind11.h>

// Stream events no loopback stream produces, for the Python tests: see test_events.cpp.
void def_test_events(pybind11::module_& module);
