#pragma once

// From a graph definition (docs/graph-format.md) to a compiled graph.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "brindlax/graph/diagnostic.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_cache.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/graph/run_config.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// The version of the definition format this engine reads ("schema_version").
inline constexpr int TOPOLOGY_SCHEMA_VERSION = 1;

struct CompiledChannel {
    std::string reducer_name;
    ReducerFunction reducer;  // empty when the reducer is unknown
    json initial;
};

struct CompiledNode {
    std::string type;
    json config;
    std::unique_ptr<GraphNode> node;  // null when the type is unknown
    std::optional<RetryPolicy> retry_policy;
    std::optional<CacheScope> cache;  // set when the definition turns caching on
};

struct ConditionalEdge {
    std::string condition;                      // its registered name
    ConditionFunction choose;                   // empty when the condition is unknown
    std::map<std::string, std::string> routes;  // route key -> node or END_NODE
};

// The edges that leave one node (or START_NODE).
struct OutgoingEdges {
    std::vector<std::string> targets;  // plain edges; END_NODE ends the branch
    std::vector<ConditionalEdge> conditional;
    std::vector<std::string> joins;  // barriers this node is a source of
};

struct CompiledGraph {
    std::string name;
    std::map<std::string, CompiledChannel> channels;
    std::map<std::string, CompiledNode> nodes;
    std::map<std::string, OutgoingEdges> edges;             // by source
    std::map<std::string, std::set<std::string>> barriers;  // join node -> its sources
    std::map<std::string, std::string> barrier_paths;       // join node -> "edges[i]", for findings
    std::optional<RetryPolicy> retry_policy;                // the graph-wide default
    std::vector<Diagnostic> diagnostics;

    bool has_errors() const;
    // Every channel at its initial value, version 0.
    GraphState initial_state() const;
};

// Compiling is lenient: every problem of the definition becomes a Diagnostic, and the parts
// that can be compiled are, so a validator can report all findings at once. Only a node
// factory's own exception leaves compile(). GraphEngine refuses a graph with errors.
class GraphCompiler {
  public:
    // With the process-wide node types, reducers and conditions.
    static CompiledGraph compile(const json& definition, const NodeContext& context);
    static CompiledGraph compile(const json& definition, const NodeContext& context,
                                 const GraphRegistry& registry);

    // A legacy definition rewritten into the current schema, nothing lost (topology_upgrade.hpp
    // tells the rules); a current one as it is. Throws std::invalid_argument for a definition
    // that is not an object, has a schema_version this engine does not know, or uses a legacy
    // form that cannot be rewritten without loss (a nameless legacy node, say).
    static json upgrade_to_latest(const json& definition);
};

// Thrown by GraphEngine when a definition has errors; the message lists every error.
class GraphDefinitionError : public std::runtime_error {
  public:
    explicit GraphDefinitionError(std::vector<Diagnostic> diagnostics);
    const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }

  private:
    std::vector<Diagnostic> diagnostics_;
};

}  // namespace brindlax::graph
