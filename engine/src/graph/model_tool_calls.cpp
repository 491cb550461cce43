#include "model_tool_calls.hpp"

#include <utility>
#include <variant>

#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"

namespace brindlax::graph {

std::optional<qarn::Message> captured_last(const GraphState& state, const json& last) {
    auto captured = state.last_captured_provider_message(MESSAGES_CHANNEL);
    if (!captured || chat_message_to_json(project_message(*captured)) != last) return std::nullopt;
    return captured;
}

std::vector<PendingCall> client_calls(const qarn::Message& turn) {
    std::vector<PendingCall> calls;
    for (const qarn::Part& part : turn.parts) {
        if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            if (call->kind != qarn::ToolCallKind::ClientExecuted) continue;
            const bool readable = call->input && call->input->root().is_object();
            calls.push_back({ToolCall{call->id, call->name,
                                      call->input ? call->input->root().dump() : std::string()},
                             readable});
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            if (invalid->kind != qarn::ToolCallKind::ClientExecuted) continue;
            calls.push_back({ToolCall{invalid->id, invalid->name, invalid->raw_fragment}, false});
        }
    }
    return calls;
}

// Reads the last message only: the calls to answer are in it, however long the history.
std::vector<PendingCall> pending_calls(const GraphState& state) {
    const ChannelElement* last = state.message_values(MESSAGES_CHANNEL).last();
    if (!last) return {};
    const ChatMessage message = chat_message_from_json(last->value());
    if (message.role != "assistant") return {};
    if (auto turn = captured_last(state, last->value())) return client_calls(*turn);
    std::vector<PendingCall> calls;
    for (const ToolCall& call : message.tool_calls) calls.push_back({call});
    return calls;
}

}  // namespace brindlax::graph
