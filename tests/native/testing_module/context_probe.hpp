#pragma once

#include <pybind11/pybind11.h>

// The context engine as its own threads use it: see context_probe.cpp.
void def_context_probe(pybind11::module_& module);
