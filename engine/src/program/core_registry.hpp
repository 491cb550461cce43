#pragma once

// The graph registry that a program's cores are built with: the registry snapshot's executables
// and the program commands, and nothing else. The compiler checks cores with it, a catalog
// verifies admitted cores with it, and a runtime runs them with it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/json.hpp"
#include "brindlax/program/command_nodes.hpp"
#include "brindlax/program/registry_snapshot.hpp"

namespace brindlax::program::detail {

// What a host makes of a node type's factory before it enters the registry; `type` is the
// node type's name.
using FactoryWrapper = std::function<graph::NodeFactoryFunction(graph::NodeFactoryFunction factory,
                                                                const std::string& type)>;

// Every executable of `registry` and the four program commands (made with `children`), each
// node factory passed through `wrap` when there is one.
graph::GraphRegistry core_registry(const RegistrySnapshot& registry,
                                   std::shared_ptr<ChildRuns> children,
                                   const FactoryWrapper& wrap = {});

// The first node type of a graph definition that is neither a node type of `registry` nor a
// program command, or nothing. A graph registry also resolves the graph format's built-in node
// types, which a program may use only when its registry holds them.
std::optional<std::string> foreign_node_type(const json& definition,
                                             const RegistrySnapshot& registry);

}  // namespace brindlax::program::detail
