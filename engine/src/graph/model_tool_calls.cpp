#include "model_tool_calls.hpp"

#include <set>
#include <utility>
#include <variant>

#include "brindlax/graph/message_json.hpp"
#include "brindlax/message_projection.hpp"
#include "brindlax/utf8.hpp"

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

namespace {

std::vector<std::string> result_ids(const qarn::Message& message) {
    std::vector<std::string> ids;
    for (const qarn::Part& part : message.parts) {
        if (const auto* result = std::get_if<qarn::ToolResult>(&part))
            ids.push_back(result->tool_use_id);
    }
    return ids;
}

// The results in the messages right after the turn at `index`: those that carry results and
// make no calls of their own.
std::set<std::string> answered_after(const std::vector<qarn::Message>& conversation,
                                     std::size_t index) {
    std::set<std::string> answered;
    for (std::size_t next = index + 1; next < conversation.size(); ++next) {
        const std::vector<std::string> results = result_ids(conversation[next]);
        if (results.empty() || !client_calls(conversation[next]).empty()) break;
        answered.insert(results.begin(), results.end());
    }
    return answered;
}

}  // namespace

std::vector<ToolCall> unanswered_calls(const std::vector<qarn::Message>& conversation) {
    std::vector<ToolCall> unanswered;
    for (std::size_t i = 0; i < conversation.size(); ++i) {
        const std::vector<PendingCall> calls = client_calls(conversation[i]);
        if (calls.empty()) continue;
        const std::set<std::string> answered = answered_after(conversation, i);
        for (const PendingCall& pending : calls) {
            if (!answered.count(pending.call.id)) unanswered.push_back(pending.call);
        }
    }
    return unanswered;
}

std::string named_calls(const std::vector<ToolCall>& calls) {
    std::string named;
    for (const ToolCall& call : calls) {
        if (!named.empty()) named.append(", ");
        named.append("\"").append(valid_utf8(call.id)).append("\" (");
        named.append(valid_utf8(call.name)).append(")");
    }
    return named;
}

}  // namespace brindlax::graph
