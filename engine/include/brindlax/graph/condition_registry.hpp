#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/named_functions.hpp"

namespace brindlax::graph {

// Chooses a conditional edge's route: called with the state after the super-step, returns a
// key of the edge's `routes` map.
using ConditionFunction = std::function<std::string(const GraphState&)>;

// What is known about a condition beyond its function.
struct ConditionSpec {
    // Every key the condition can return; the compiler checks that an edge's routes name
    // them all.
    std::vector<std::string> route_keys;
};

struct RegisteredCondition {
    ConditionFunction function;
    std::optional<ConditionSpec> spec;
};

// The built-in conditions, known to every registry:
//   "has_tool_calls": "true" when the last message of the "messages" channel asks for tool
//                     calls, else "false";
//   "route_channel": the value of the channel named "route" (a string as it is, any other
//                    value as its JSON text); an empty channel is an error.
const NamedFunctions<RegisteredCondition>& builtin_conditions();

// The channel route_channel reads.
inline constexpr const char* ROUTE_CHANNEL = "route";

// The process-wide conditions: the built-ins plus what the host registers.
class ConditionRegistry {
  public:
    static ConditionRegistry& instance();

    void register_condition(const std::string& name, ConditionFunction condition,
                            std::optional<ConditionSpec> spec = std::nullopt);
    // Throws std::invalid_argument for a name nobody registered.
    ConditionFunction get(const std::string& name) const;
    std::optional<ConditionSpec> condition_spec(const std::string& name) const;
    std::optional<RegisteredCondition> find(const std::string& name) const {
        return conditions_.find(name);
    }
    std::vector<std::string> names() const { return conditions_.names(); }

  private:
    ConditionRegistry();
    NamedFunctions<RegisteredCondition> conditions_;
};

}  // namespace brindlax::graph
