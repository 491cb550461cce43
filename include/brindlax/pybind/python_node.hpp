#pragma once

// Graph nodes written in Python, and the factories that make them.
//
// A Python node is any object with `run(input)` and `get_name()`. The engine owns it through
// a graph node that calls those methods by name, under the GIL, from whichever engine thread
// runs the node; `input` is a NodeInput view detached when `run` returns
// (node_views.hpp). What `run` returns becomes the node's NodeResult; a
// brindlax_engine.NodeInterrupt it raises becomes the engine's interrupt.
//
// A node factory is a Python callable called as `factory(name, config, ctx)` when a graph is
// built, with the node's name, its "config" as Python values and a copy of the graph's
// NodeContext. It is registered with a GraphRegistry (register_scoped_python_node) or, by
// name, process-wide (NodeFactory.register_type, src/nodes/node_factory.cpp).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/json.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// Calls `factory(name, config, ctx)` and wraps what it returns as a graph node; an object without
// a callable `run` is refused with TypeError, naming what a node must have. Takes the GIL itself;
// a Python error of the factory propagates as error_already_set.
std::unique_ptr<graph::GraphNode> create_python_node(const py::object& factory,
                                                     const std::string& name, const json& config,
                                                     const graph::NodeContext& ctx);

// Registers `factory` with `registry` as the factory of node type `type`. The registry keeps
// the callable for as long as it, or an engine built from it, keeps the entry. Call with the
// GIL held.
void register_scoped_python_node(graph::GraphRegistry& registry, const std::string& type,
                                 py::function factory);

}  // namespace brindlax::pybind
