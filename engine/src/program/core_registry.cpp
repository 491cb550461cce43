/*
 * Builds the isolated graph registry that a program's cores use, and finds any node type a
 * definition names that the program may not use. core_registry copies each executable of the
 * snapshot into the registry by kind, then adds the program command node types. Node factories
 * from both sources pass through the optional wrapper; reducers and conditions enter unchanged.
 * foreign_node_type checks a definition against the same two sources without building a registry.
 */
#include "core_registry.hpp"

namespace brindlax::program::detail {

graph::GraphRegistry core_registry(const RegistrySnapshot& registry,
                                   std::shared_ptr<ChildRuns> children,
                                   const FactoryWrapper& wrap) {
    // With no wrapper the factory is returned unchanged, so a caller passing an empty
    // FactoryWrapper gets the bare factories.
    const auto entered = [&](graph::NodeFactoryFunction factory, const std::string& type) {
        return wrap ? wrap(std::move(factory), type) : std::move(factory);
    };
    graph::GraphRegistry core(graph::GraphRegistry::Fallback::Isolated);
    for (const auto& identity : registry.identities()) {
        switch (identity.kind) {
            case ExecutableKind::Node:
                core.register_type(
                    identity.name,
                    entered(registry.node_type(identity.name)->factory, identity.name));
                break;
            case ExecutableKind::Reducer:
                core.register_reducer(identity.name, registry.reducer(identity.name)->reducer);
                break;
            case ExecutableKind::Condition: {
                const auto* condition = registry.condition(identity.name);
                core.register_condition(identity.name, condition->condition, condition->spec);
                break;
            }
        }
    }
    for (auto& [type, factory] : command_node_types(std::move(children))) {
        core.register_type(type, entered(std::move(factory), type));
    }
    return core;
}

std::optional<std::string> foreign_node_type(const json& definition,
                                             const RegistrySnapshot& registry) {
    const json nodes = definition.is_object() ? definition.value("nodes", json::object()) : json();
    if (!nodes.is_object()) return std::nullopt;  // the graph compiler reports the shape
    // Built with no child runs only to learn the command type names; none of its factories is
    // called here.
    const auto commands = command_node_types(nullptr);
    for (const auto& [name, node] : nodes.items()) {
        // A node without a string type is skipped rather than returned, so only well-formed types
        // can be foreign.
        if (!node.is_object() || !node.contains("type") || !node["type"].is_string()) continue;
        const std::string type = node["type"].get<std::string>();
        if (!registry.node_type(type) && !commands.contains(type)) return type;
    }
    return std::nullopt;
}

}  // namespace brindlax::program::detail
