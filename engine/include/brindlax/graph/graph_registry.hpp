#pragma once

#include <optional>
#include <string>

#include "brindlax/graph/condition_registry.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/graph/reducer_registry.hpp"

namespace brindlax::graph {

// Node types, reducers and conditions known to one set of graphs, apart from the
// process-wide registrations. A name resolves to the registry's own entry first, then to a
// built-in (node types, reducers and conditions), or, with Fallback::Global, to the
// process-wide registrations (which hold the built-ins themselves).
//
// Copying a registry snapshots it: an engine built with a registry keeps a copy, so later
// registrations cannot change a compiled graph.
class GraphRegistry {
  public:
    enum class Fallback { Isolated = 0, Global = 1 };

    explicit GraphRegistry(Fallback fallback = Fallback::Isolated) : fallback_(fallback) {}
    GraphRegistry(const GraphRegistry&) = default;
    GraphRegistry& operator=(const GraphRegistry&) = delete;

    void register_type(const std::string& type, NodeFactoryFunction factory) {
        factories_.put(type, std::move(factory));
    }
    void register_reducer(const std::string& name, ReducerFunction reducer) {
        reducers_.put(name, std::move(reducer));
    }
    void register_condition(const std::string& name, ConditionFunction condition,
                            std::optional<ConditionSpec> spec = std::nullopt) {
        conditions_.put(name, RegisteredCondition{std::move(condition), std::move(spec)});
    }

    std::optional<NodeFactoryFunction> node_factory(const std::string& type) const;
    std::optional<ReducerFunction> reducer(const std::string& name) const;
    std::optional<RegisteredCondition> condition(const std::string& name) const;

    // What graphs compiled with this registry can name:
    // {"schema_version": 1, "node_types": [...], "reducers": [...],
    //  "conditions": [{"name": ..., "route_keys": [...]}, ...]}, names sorted.
    json export_effective_schema() const;

  private:
    Fallback fallback_;
    NamedFunctions<NodeFactoryFunction> factories_;
    NamedFunctions<ReducerFunction> reducers_;
    NamedFunctions<RegisteredCondition> conditions_;
};

}  // namespace brindlax::graph
