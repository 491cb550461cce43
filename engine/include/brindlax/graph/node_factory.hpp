#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/graph/named_functions.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// Makes the node called `name` from its definition's "config" object and the graph's context.
using NodeFactoryFunction = std::function<std::unique_ptr<GraphNode>(
    const std::string& name, const json& config, const NodeContext& ctx)>;

// What a node type says about itself, where it says anything: the JSON Schema of its "config"
// and its effects ({"provider_calls": true} for a type that calls the graph's provider). A type
// registered without a description has null for both.
struct NodeTypeDescription {
    json config_schema;
    json node_effects;
};

// The process-wide node types: graphs compiled without a GraphRegistry, and registries that
// fall back to the process-wide registrations, make their nodes here. It starts with the
// built-in types (brindlax/graph/builtin_nodes.hpp); registering one of their names replaces
// it.
class NodeFactory {
  public:
    static NodeFactory& instance();

    // Registers or replaces the factory of node type `type`, with its description.
    void register_type(const std::string& type, NodeFactoryFunction factory,
                       NodeTypeDescription description = {});
    // Throws std::invalid_argument for an unknown type; the factory's own exceptions pass.
    std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name,
                                      const json& config, const NodeContext& ctx) const;
    std::optional<NodeFactoryFunction> find(const std::string& type) const {
        return factories_.find(type);
    }
    std::vector<std::string> types() const { return factories_.names(); }

    // The described config schema and effects of `type` (null when it has no description).
    // Throw std::invalid_argument for an unknown type.
    json config_schema(const std::string& type) const;
    json node_effects(const std::string& type) const;

    // The node palette: {"schema_version": 1, "node_types": [names...]}.
    json export_schema() const;

  private:
    NodeFactory();
    NodeTypeDescription description(const std::string& type) const;

    NamedFunctions<NodeFactoryFunction> factories_;
    NamedFunctions<NodeTypeDescription> descriptions_;
};

}  // namespace brindlax::graph
