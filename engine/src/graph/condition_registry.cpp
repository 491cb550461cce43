#include "brindlax/graph/condition_registry.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/graph/message_json.hpp"
#include "model_tool_calls.hpp"

namespace brindlax::graph {
namespace {

// Calls whose arguments were unreadable count too: the model's own message holds them and they
// must be answered before the model is asked again. Only the last message is read.
std::string has_tool_calls(const GraphState& state) {
    const ChannelElement* last_element = state.value(MESSAGES_CHANNEL).last();
    if (!last_element || !last_element->value().is_object()) return "false";
    const json& last = last_element->value();
    auto calls = last.find("tool_calls");
    if (calls != last.end() && calls->is_array() && !calls->empty()) return "true";
    const auto turn = captured_last(state, last);
    return turn && !client_calls(*turn).empty() ? "true" : "false";
}

std::string route_channel(const GraphState& state) {
    const json route = state.get(ROUTE_CHANNEL);
    if (route.is_null()) {
        throw std::runtime_error(
            std::string("route_channel: the \"") + ROUTE_CHANNEL +
            "\" channel holds no route; a node must write one before this edge is taken");
    }
    return route.is_string() ? route.get<std::string>() : route.dump();
}

}  // namespace

const NamedFunctions<RegisteredCondition>& builtin_conditions() {
    // Never destroyed: engine threads may use it while the process exits.
    static const auto* conditions =
        new NamedFunctions<RegisteredCondition>(std::map<std::string, RegisteredCondition>{
            {"has_tool_calls", {has_tool_calls, ConditionSpec{{"false", "true"}}}},
            {"route_channel", {route_channel, std::nullopt}},
        });
    return *conditions;
}

ConditionRegistry::ConditionRegistry() : conditions_(builtin_conditions()) {}

ConditionRegistry& ConditionRegistry::instance() {
    static auto* registry = new ConditionRegistry;  // never destroyed, as above
    return *registry;
}

namespace {
[[maybe_unused]] const bool registry_made =
    (ConditionRegistry::instance(), true);  // at load: see fork_safety.hpp
}  // namespace

void ConditionRegistry::register_condition(const std::string& name, ConditionFunction condition,
                                           std::optional<ConditionSpec> spec) {
    conditions_.put(name, RegisteredCondition{std::move(condition), std::move(spec)});
}

ConditionFunction ConditionRegistry::get(const std::string& name) const {
    if (auto condition = conditions_.find(name)) return std::move(condition->function);
    throw std::invalid_argument("No condition named '" + name + "' is registered");
}

std::optional<ConditionSpec> ConditionRegistry::condition_spec(const std::string& name) const {
    if (auto condition = conditions_.find(name)) return std::move(condition->spec);
    throw std::invalid_argument("No condition named '" + name + "' is registered");
}

}  // namespace brindlax::graph
