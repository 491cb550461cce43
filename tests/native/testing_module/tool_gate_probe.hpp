#pragma once

#include <pybind11/pybind11.h>

// A native node that asks the engine's tool gate about tool calls: see tool_gate_probe.cpp.
void def_tool_gate_probe(pybind11::module_& module);
