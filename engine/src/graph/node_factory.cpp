/*
 * A registry of node types that maps each type name to a factory function and a description,
 * seeded with the built-in types. Creating a node, reading its config schema or effects, and
 * exporting the schema all look the type up by name, and an unknown name throws
 * std::invalid_argument.
 */
#include "brindlax/graph/node_factory.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/graph_compiler.hpp"

namespace brindlax::graph {

NodeFactory::NodeFactory()
    : factories_(builtin_node_types()), descriptions_(builtin_node_descriptions()) {}

NodeFactory& NodeFactory::instance() {
    // Never destroyed: engine threads may use it while the process exits.
    static auto* factory = new NodeFactory;
    return *factory;
}

namespace {
// The comma expression calls instance() while the library loads, so the singleton already exists
// before any later caller reaches it.
[[maybe_unused]] const bool factory_made =
    (NodeFactory::instance(), true);  // at load: see fork_safety.hpp
}  // namespace

void NodeFactory::register_type(const std::string& type, NodeFactoryFunction factory,
                                NodeTypeDescription description) {
    // The description goes in before the factory, so a type whose factory can be found already has
    // its description.
    descriptions_.put(type, std::move(description));
    factories_.put(type, std::move(factory));
}

NodeTypeDescription NodeFactory::description(const std::string& type) const {
    // A type exists only if it has a factory; a registered type with no description yields a
    // default NodeTypeDescription.
    if (!factories_.find(type))
        throw std::invalid_argument("No node type '" + type + "' is registered");
    return descriptions_.find(type).value_or(NodeTypeDescription{});
}

json NodeFactory::config_schema(const std::string& type) const {
    return description(type).config_schema;
}

json NodeFactory::node_effects(const std::string& type) const {
    return description(type).node_effects;
}

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name,
                                               const json& config, const NodeContext& ctx) const {
    auto factory = factories_.find(type);
    if (!factory) throw std::invalid_argument("No node type '" + type + "' is registered");
    return (*factory)(name, config, ctx);
}

json NodeFactory::export_schema() const {
    return {{"schema_version", TOPOLOGY_SCHEMA_VERSION}, {"node_types", types()}};
}

}  // namespace brindlax::graph
