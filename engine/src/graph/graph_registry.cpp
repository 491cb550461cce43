/*
 * GraphRegistry resolves node factories, reducers and conditions by name, looking first at its own
 * registrations and then, depending on its fallback, at either the process-wide singleton
 * registries or the built-in sets. export_effective_schema merges the names from both layers into
 * one schema and describes each condition through the same lookup.
 */
#include "brindlax/graph/graph_registry.hpp"

#include <set>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/graph_compiler.hpp"

namespace brindlax::graph {

std::optional<NodeFactoryFunction> GraphRegistry::node_factory(const std::string& type) const {
    // A name registered here shadows the same name in the fallback layer.
    if (auto factory = factories_.find(type)) return factory;
    if (fallback_ == Fallback::Global) return NodeFactory::instance().find(type);
    // Any fallback other than Global resolves against the built-in sets.
    return builtin_node_types().find(type);
}

std::optional<ReducerFunction> GraphRegistry::reducer(const std::string& name) const {
    if (auto reducer = reducers_.find(name)) return reducer;
    if (fallback_ == Fallback::Global) return ReducerRegistry::instance().find(name);
    return builtin_reducers().find(name);
}

std::optional<RegisteredCondition> GraphRegistry::condition(const std::string& name) const {
    if (auto condition = conditions_.find(name)) return condition;
    if (fallback_ == Fallback::Global) return ConditionRegistry::instance().find(name);
    return builtin_conditions().find(name);
}

json GraphRegistry::export_effective_schema() const {
    const bool global = fallback_ == Fallback::Global;
    // Sets drop duplicates and sort, so a name found both locally and in the fallback is listed
    // once.
    std::set<std::string> types, reducers, conditions;
    for (auto& type : factories_.names()) types.insert(type);
    for (auto& name : reducers_.names()) reducers.insert(name);
    for (auto& name : conditions_.names()) conditions.insert(name);
    for (auto& type : global ? NodeFactory::instance().types() : builtin_node_types().names())
        types.insert(type);
    for (auto& name : global ? ReducerRegistry::instance().names() : builtin_reducers().names())
        reducers.insert(name);
    for (auto& name :
         global ? ConditionRegistry::instance().names() : builtin_conditions().names()) {
        conditions.insert(name);
    }

    json described = json::array();
    for (const auto& name : conditions) {
        json entry = {{"name", name}};
        // The lookup uses the same precedence, so a local registration supplies the route_keys; a
        // condition without a spec is listed by name only.
        if (auto found = condition(name); found && found->spec)
            entry["route_keys"] = found->spec->route_keys;
        described.push_back(std::move(entry));
    }
    return {{"schema_version", TOPOLOGY_SCHEMA_VERSION},
            {"node_types", types},
            {"reducers", reducers},
            {"conditions", std::move(described)}};
}

}  // namespace brindlax::graph
