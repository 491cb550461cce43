#pragma once

#include <memory>
#include <string>

#include "brindlax/graph/tool_set.hpp"
#include "brindlax/json.hpp"
#include "brindlax/provider_fwd.hpp"

namespace brindlax::graph {

// What a graph's nodes are built with: every node factory receives the graph's context.
struct NodeContext {
    std::shared_ptr<Provider> provider;  // null when the graph has no provider
    ToolSet tools;
    std::string model;
    std::string instructions;            // system instructions
    json extra_config = json::object();  // node-type-specific settings
};

}  // namespace brindlax::graph
