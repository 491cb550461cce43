#include "brindlax/graph/node_factory.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/graph_compiler.hpp"

namespace brindlax::graph {

NodeFactory::NodeFactory() : factories_(builtin_node_types()) {}

NodeFactory& NodeFactory::instance() {
    static NodeFactory factory;
    return factory;
}

void NodeFactory::register_type(const std::string& type, NodeFactoryFunction factory) {
    factories_.put(type, std::move(factory));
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
