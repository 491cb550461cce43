#pragma once

// Graphs inside graphs: a node type whose nodes hold a graph of their own ("subgraph") compiles
// it while the outer graph compiles, the same way the outer graph is compiled.

#include <string>

#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// Compiles `definition`, which the config of the node being made holds under `config_key`, with
// the registry of the graph being compiled on this thread, and adds its findings to that graph's
// under the node's config path ("nodes.<name>.config.<config_key>.<path>"), so that compile and
// validate report them with the outer graph's. Outside a compilation (a node made straight from
// a NodeFactory) it compiles with the process-wide registrations and throws GraphDefinitionError
// for a definition with errors.
CompiledGraph compile_nested(const json& definition, const NodeContext& context,
                             const std::string& config_key);

}  // namespace brindlax::graph
