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

// What the rule below reads of a message: the client calls it makes, and the ids of the calls
// whose results it carries.
struct CallsAndResults {
    std::vector<ToolCall> calls;
    std::vector<std::string> results;
};

CallsAndResults read_native(const qarn::Message& message) {
    CallsAndResults read;
    for (PendingCall& pending : client_calls(message))
        read.calls.push_back(std::move(pending.call));
    for (const qarn::Part& part : message.parts) {
        if (const auto* result = std::get_if<qarn::ToolResult>(&part))
            read.results.push_back(result->tool_use_id);
    }
    return read;
}

// As admission into a native message (brindlax::portable_message) reads a chat message: a tool
// message carries the result of the call it names, any other makes the calls it lists. A value
// that is not a message object makes and answers none.
CallsAndResults read_chat(const json* message) {
    CallsAndResults read;
    if (!message->is_object()) return read;
    if (const auto role = message->find("role"); role != message->end() && *role == "tool") {
        const auto id = message->find("tool_call_id");
        read.results.push_back(id != message->end() && id->is_string() ? id->get<std::string>()
                                                                       : std::string());
        return read;
    }
    const auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) return read;
    for (const json& call : *calls) read.calls.push_back(tool_call_from_json(call));
    return read;
}

// The calls of each turn that the messages right after it (those that carry results and make no
// calls of their own) do not answer, however `read` reads a message. One pass: each message is
// read once.
template <class Message, class Read>
std::vector<ToolCall> unanswered_in(std::span<const Message> conversation, const Read& read) {
    std::vector<ToolCall> unanswered;
    std::vector<ToolCall> asked;     // the calls of the turn whose results may follow now
    std::set<std::string> answered;  // the results that followed it so far
    const auto close_turn = [&] {
        for (ToolCall& call : asked) {
            if (!answered.count(call.id)) unanswered.push_back(std::move(call));
        }
        asked.clear();
        answered.clear();
    };
    for (const Message& message : conversation) {
        CallsAndResults found = read(message);
        if (!found.results.empty() && found.calls.empty()) {
            answered.insert(found.results.begin(), found.results.end());
            continue;
        }
        close_turn();
        asked = std::move(found.calls);
    }
    close_turn();
    return unanswered;
}

}  // namespace

std::vector<ToolCall> unanswered_calls(std::span<const qarn::Message> conversation) {
    return unanswered_in(conversation, read_native);
}

std::vector<ToolCall> unanswered_chat_calls(std::span<const json* const> conversation) {
    return unanswered_in(conversation, read_chat);
}

std::vector<ToolCall> chat_message_calls(const json& message) { return read_chat(&message).calls; }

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
