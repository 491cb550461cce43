/*
 * Declares the functions that each add one group of classes and functions to the extension module
 * passed in.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace brindlax::pybind {

namespace py = pybind11;

// The binding units, in the order the module entry calls them.
void init_lists(py::module_& module);
void init_types(py::module_& module);
void init_llm(py::module_& module);
void init_llm_options(py::module_& module);
void init_openinference(py::module_& module);
void init_node_types(py::module_& module);
// Also registers the module functions that the asyncio future bridge posts to a loop, through
// bind_future_setters.
void init_graph(py::module_& module);
// Binds the GraphState, RunContext and NodeInput view classes that ViewScope hands out.
void init_node(py::module_& module);
void init_artifacts(py::module_& module);
void init_store(py::module_& module);
void init_hooks(py::module_& module);
void init_context(py::module_& module);
void init_program(py::module_& module);
void init_a2a(py::module_& module);
void init_mcp(py::module_& module);

}  // namespace brindlax::pybind
