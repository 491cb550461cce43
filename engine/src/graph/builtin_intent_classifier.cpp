// The built-in "intent_classifier" node: the graph's model chooses one of the configured intents
// by calling a tool made for the choice, and the node writes the choice to a channel.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/provider.hpp"
#include "builtin_config.hpp"
#include "model_call.hpp"

namespace brindlax::graph {
namespace {

// The type name that opens every message this node throws, through label and the shared config
// helpers.
constexpr const char* kType = "intent_classifier";
constexpr const char* kChoiceTool = "choose_intent";
constexpr const char* kDefaultChannel = "route";
constexpr const char* kDefaultInstructions =
    "Classify the intent of the conversation's latest request. Answer only by calling the tool "
    "choose_intent with the intent that fits it best.";

// Builds the prefix of every error message here: a node named "router" gives "intent_classifier
// node 'router'".
std::string label(const std::string& node) {
    std::string text = kType;
    text.append(" node '").append(node).append("'");
    return text;
}

// The config's "labels": a list of names, or an object of names and what each means.
std::vector<std::pair<std::string, std::string>> labels_of(const std::string& node,
                                                           const json& config) {
    // The key is only looked up when the config is an object; a null, missing or non-object config
    // falls through to the refusal on the next line.
    const auto found = config.is_object() ? config.find("labels") : config.end();
    const std::string refusal =
        label(node) +
        ": config key 'labels' must be a list of intent names, or an object of intent names and "
        "what each means, with at least two distinct, non-empty names";
    if (!config.is_object() || found == config.end()) throw std::invalid_argument(refusal);
    std::vector<std::pair<std::string, std::string>> labels;
    // A list gives names with an empty meaning, in list order; an object pairs each key with its
    // string meaning. A value of any other type in either form refuses the whole config.
    if (found->is_array()) {
        for (const auto& name : *found) {
            if (!name.is_string()) throw std::invalid_argument(refusal);
            labels.emplace_back(name.get<std::string>(), "");
        }
    } else if (found->is_object()) {
        for (const auto& [name, meaning] : found->items()) {
            if (!meaning.is_string()) throw std::invalid_argument(refusal);
            labels.emplace_back(name, meaning.get<std::string>());
        }
    } else {
        throw std::invalid_argument(refusal);
    }
    // Object keys are already distinct, so in practice this pairwise check catches repeats in a
    // list, such as ["billing", "billing"], and empty names from either form.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i].first.empty()) throw std::invalid_argument(refusal);
        for (std::size_t j = 0; j < i; ++j) {
            if (labels[j].first == labels[i].first) throw std::invalid_argument(refusal);
        }
    }
    // The count is checked after the name checks, so ["a"] and an empty list or object are refused
    // here with the same message.
    if (labels.size() < 2) throw std::invalid_argument(refusal);
    return labels;
}

// The one tool the model may answer with: its only argument is the intent, one of the labels.
ChatTool choice_tool(const std::vector<std::pair<std::string, std::string>>& labels) {
    json names = json::array();
    std::string meanings;
    for (const auto& [name, meaning] : labels) {
        names.push_back(name);
        // Only labels with a meaning reach the description. For {"refund": "money back", "other":
        // ""} it reads "refund: money back", and the enum still holds both names.
        if (!meaning.empty()) meanings += (meanings.empty() ? "" : "; ") + name + ": " + meaning;
    }
    // The enum limits the tool's one argument to the label names in their stored order.
    json intent = {{"type", "string"}, {"enum", names}};
    if (!meanings.empty()) intent["description"] = meanings;
    return ChatTool{kChoiceTool, "Records the intent of the conversation's latest request.",
                    json{{"type", "object"},
                         {"properties", {{"intent", intent}}},
                         {"required", json::array({"intent"})},
                         {"additionalProperties", false}}};
}

// The intent the model's reply chose: the "intent" argument of its call of the choice tool.
std::string chosen_intent(const qarn::Completion& completion, const std::string& node) {
    for (const auto& message : completion.messages) {
        for (const auto& part : message.parts) {
            const auto* call = std::get_if<qarn::ToolCall>(&part);
            // Skips parts that are not tool calls, calls of other tools and calls without input.
            // The first matching call across all messages that carries a string "intent" wins.
            if (!call || call->name != kChoiceTool || !call->input) continue;
            // Parsing without exceptions turns bad input into a discarded value. That value is not
            // an object, so the call is skipped rather than thrown on.
            const json arguments = json::parse(call->input->root().dump(), nullptr, false);
            if (arguments.is_object() && arguments.contains("intent") &&
                arguments["intent"].is_string()) {
                return arguments["intent"].get<std::string>();
            }
        }
    }
    // Reached when no call of the choice tool carried a string intent, including a reply with no
    // tool calls at all.
    throw std::runtime_error(label(node) + ": the model's reply chose no intent (it did not call " +
                             kChoiceTool + " with one)");
}

}  // namespace

IntentClassifierNode::IntentClassifierNode(std::string name, const json& config,
                                           const NodeContext& context)
    : name_(std::move(name)),
      provider_(context.provider),
      model_(config_string(kType, name_, config, "model", context.model)),
      instructions_(config_string(kType, name_, config, "instructions", kDefaultInstructions)),
      channel_(config_string(kType, name_, config, "channel", kDefaultChannel)),
      labels_(labels_of(name_, config)) {
    // Runs after all member initializers, so a known key of the wrong type is reported before an
    // unknown key is.
    check_config_keys(kType, name_, config, {"labels", "channel", "model", "instructions"});
    // The choice tool is built once from the validated labels and reused by every execute.
    tools_.push_back(choice_tool(labels_));
}

asio::awaitable<NodeResult> IntentClassifierNode::execute(NodeInput input) {
    if (!provider_) {
        throw std::logic_error(label(name_) + " has no provider: give the graph's NodeContext one");
    }
    ProviderControls controls;
    // Requiring the choice tool makes the model answer by calling it rather than with free text.
    controls.required_tool = kChoiceTool;
    ProviderRequest request = conversation_request(model_, instructions_, input.state, tools_,
                                                   std::move(controls), input.ctx, label(name_));
    const qarn::SharedOutcome outcome =
        co_await call_model(*provider_, std::move(request), input.ctx, name_, label(name_));

    const std::string intent = chosen_intent(std::get<qarn::Completion>(*outcome), name_);
    // The schema's enum is not relied on: an intent outside the labels fails the node, and the
    // message lists every configured name.
    bool known = false;
    for (const auto& [name, meaning] : labels_) known = known || name == intent;
    if (!known) {
        std::string names;
        for (const auto& [name, meaning] : labels_) names += (names.empty() ? "" : ", ") + name;
        throw std::runtime_error(label(name_) + ": the model chose the intent '" + intent +
                                 "', which is not one of " + names);
    }
    NodeResult result;
    // The chosen name goes to the configured channel, "route" by default, through that channel's
    // reducer.
    result.writes.push_back(ChannelWrite{channel_, intent, ChannelWrite::Mode::REDUCE});
    co_return result;
}

}  // namespace brindlax::graph
