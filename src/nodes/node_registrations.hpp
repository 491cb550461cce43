#pragma once

// The registration steps of init_node that live in the files beside node.cpp.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// GraphState, RunContext and NodeInput: the views a node call hands Python
// (include/brindlax/pybind/node_views.hpp). Each registers one class.
void bind_graph_state(py::module_& module);
void bind_run_context(py::module_& module);
void bind_node_input(py::module_& module);
// _python_factories, _register_python_factory_internal and NodeFactory (node_factory.cpp).
void bind_node_factory(py::module_& module);

}  // namespace brindlax::pybind
