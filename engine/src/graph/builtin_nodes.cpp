/*
 * Registers the built-in node types by name, each with a factory that constructs the node from its
 * name, config and NodeContext. A second table describes each type by the JSON schema of its
 * config and by whether it makes provider or tool calls. The file also holds the config helpers
 * the node constructors share: check_config_keys refuses unknown keys and config_string reads an
 * optional string setting. makes_model_calls reports whether a node is an LLM call or a subgraph
 * whose own graph was found to make one.
 */
#include "brindlax/graph/builtin_nodes.hpp"

#include <map>
#include <memory>
#include <stdexcept>

#include "builtin_config.hpp"

namespace brindlax::graph {
namespace {

// One capture-free factory per node type; the returned node owns copies of nothing beyond what its
// constructor takes.
template <class Node>
NodeFactoryFunction builtin_type() {
    return [](const std::string& name, const json& config, const NodeContext& context) {
        return std::make_unique<Node>(name, config, context);
    };
}

std::string node_label(const char* type, const std::string& node) {
    return std::string(type) + " node '" + node + "'";
}

}  // namespace

bool makes_model_calls(const GraphNode& node) {
    if (dynamic_cast<const LLMCallNode*>(&node)) return true;
    const auto* subgraph = dynamic_cast<const SubgraphNode*>(&node);
    return subgraph && subgraph->makes_model_calls();
}

void check_config_keys(const char* type, const std::string& node, const json& config,
                       std::initializer_list<const char*> known) {
    // A null config counts as empty and passes, while any other non-object is refused before keys
    // are read.
    if (config.is_null()) return;
    if (!config.is_object())
        throw std::invalid_argument(node_label(type, node) + ": its config must be an object");
    for (const auto& [key, value] : config.items()) {
        bool is_known = false;
        for (const char* name : known) is_known = is_known || key == name;
        if (is_known) continue;
        std::string names;
        // Known names are listed in the order given; an empty list, as tool_dispatch passes, makes
        // the message say "it takes none".
        for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
        throw std::invalid_argument(node_label(type, node) + ": unknown config key '" + key +
                                    "' (" + (names.empty() ? "it takes none" : "known: " + names) +
                                    ")");
    }
}

std::string config_string(const char* type, const std::string& node, const json& config,
                          const char* key, const std::string& fallback) {
    // A missing key or a non-object config yields the fallback; refusing a non-object config is
    // left to check_config_keys.
    if (!config.is_object() || !config.contains(key)) return fallback;
    const json& value = config.at(key);
    // For {"model": 5} the message ends "config key 'model' must be a string, not number".
    if (!value.is_string()) {
        throw std::invalid_argument(node_label(type, node) + ": config key '" + key +
                                    "' must be a string, not " + value.type_name());
    }
    return value.get<std::string>();
}

// The keys match the type names the node files use in their own messages.
const NamedFunctions<NodeFactoryFunction>& builtin_node_types() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* types =
        new NamedFunctions<NodeFactoryFunction>(std::map<std::string, NodeFactoryFunction>{
            {"llm_call", builtin_type<LLMCallNode>()},
            {"tool_dispatch", builtin_type<ToolDispatchNode>()},
            {"intent_classifier", builtin_type<IntentClassifierNode>()},
            {"subgraph", builtin_type<SubgraphNode>()},
        });
    return *types;
}

// Each entry pairs a config schema with flags for provider and tool calls. The constructors check
// more than these schemas say: labels as an object has no count bound here, while labels_of
// refuses fewer than two distinct names.
const NamedFunctions<NodeTypeDescription>& builtin_node_descriptions() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* descriptions =
        new NamedFunctions<NodeTypeDescription>(std::map<std::string, NodeTypeDescription>{
            {"llm_call",
             {{{"type", "object"},
               {"properties",
                {{"model", {{"type", "string"}}}, {"instructions", {{"type", "string"}}}}},
               {"additionalProperties", false}},
              {{"provider_calls", true}}}},
            {"tool_dispatch",
             {{{"type", "object"}, {"additionalProperties", false}}, {{"tool_calls", true}}}},
            {"intent_classifier",
             {{{"type", "object"},
               {"properties",
                {{"labels",
                  {{"oneOf",
                    {{{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 2}},
                     {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}}}}},
                 {"channel", {{"type", "string"}}},
                 {"model", {{"type", "string"}}},
                 {"instructions", {{"type", "string"}}}}},
               {"required", {"labels"}},
               {"additionalProperties", false}},
              {{"provider_calls", true}}}},
            {"subgraph",
             {{{"type", "object"},
               {"properties",
                {{"graph", {{"type", "object"}}},
                 {"input", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
                 {"output", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
                 {"max_steps", {{"type", "integer"}, {"minimum", 1}}}}},
               {"required", {"graph"}},
               {"additionalProperties", false}},
              // Whatever its graph's nodes do, as far as anyone can tell from outside.
              {{"provider_calls", true}, {"tool_calls", true}}}},
        });
    return *descriptions;
}

}  // namespace brindlax::graph
