#pragma once

#include <pybind11/pybind11.h>

// What a hook runtime keeps out of Python's sight, its journal and its targets' contracts: see
// hook_probe.cpp.
void def_hook_probe(pybind11::module_& module);
