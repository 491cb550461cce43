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
    const ChannelValue history = state.message_values(MESSAGES_CHANNEL);
    const ChannelElement* last = history.last();
    if (!last) return {};
    const ChatMessage message = channel_chat_message(history, history.size() - 1, MESSAGES_CHANNEL);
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

// A call's id and name, where they are texts; a value that is not a call object names none.
ToolCall call_as_named(const json& call) {
    ToolCall named;
    if (!call.is_object()) return named;
    const auto text = [&](const char* key) {
        const auto found = call.find(key);
        return found != call.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    named.id = text("id");
    named.name = text("name");
    return named;
}

// As admission into a native message (brindlax::portable_message) reads a chat message: a tool
// message carries the result of the call it names, any other makes the calls it lists. A value
// that is not a message object makes and answers none.
CallsAndResults read_chat(const json* message) {
    CallsAndResults read;
    if (!message->is_object()) return read;
    const auto role = message->find("role");
    if (role != message->end() && role->is_string() &&
        role->get_ref<const std::string&>() == "tool") {
        const auto id = message->find("tool_call_id");
        read.results.push_back(id != message->end() && id->is_string() ? id->get<std::string>()
                                                                       : std::string());
        return read;
    }
    const auto calls = message->find("tool_calls");
    if (calls == message->end() || !calls->is_array()) return read;
    for (const json& call : *calls) read.calls.push_back(call_as_named(call));
    return read;
}

// The calls of each turn that the messages right after it (those that carry results and make no
// calls of their own) do not answer, however `read` reads a message, and how many of the first
// `within` messages settle every call they make (CallsRead). One pass: each message is read
// once.
template <class Message, class Read>
CallsRead unanswered_in(std::span<const Message> conversation, const Read& read,
                        std::size_t within) {
    CallsRead found;
    std::vector<ToolCall> asked;     // the calls of the turn whose results may follow now
    std::set<std::string> answered;  // the results that followed it so far
    const auto close_turn = [&] {
        for (ToolCall& call : asked) {
            if (!answered.count(call.id)) found.unanswered.push_back(std::move(call));
        }
        asked.clear();
        answered.clear();
    };
    const auto settle_at = [&](std::size_t index) {
        if (found.unanswered.empty() && index <= within) found.settled = index;
    };
    for (std::size_t index = 0; index < conversation.size(); ++index) {
        CallsAndResults message = read(conversation[index]);
        if (!message.results.empty() && message.calls.empty()) {
            answered.insert(message.results.begin(), message.results.end());
            continue;
        }
        close_turn();
        settle_at(index);
        asked = std::move(message.calls);
    }
    close_turn();
    settle_at(conversation.size());
    return found;
}

}  // namespace

std::vector<ToolCall> unanswered_calls(std::span<const qarn::Message> conversation) {
    return unanswered_in(conversation, read_native, 0).unanswered;
}

CallsRead read_chat_calls(std::span<const json* const> conversation, std::size_t within) {
    return unanswered_in(conversation, read_chat, within);
}

std::vector<ToolCall> chat_message_calls(const json& message) { return read_chat(&message).calls; }

std::vector<const json*> chat_messages_from(const ChannelValue& messages, std::size_t from) {
    std::vector<const json*> read;
    for (std::size_t index = from; index < messages.size(); ++index)
        read.push_back(&messages.element(index)->value());
    return read;
}

AnsweredCalls::AnsweredCalls(ChannelValue messages, std::size_t count)
    : messages_(std::move(messages)), count_(count <= messages_.size() ? count : 0) {}

std::size_t AnsweredCalls::count_in(const ChannelValue& messages) const {
    if (messages.is_same(messages_)) return count_;
    return messages.shared_prefix(messages_) >= count_ ? count_ : 0;
}

void AnsweredCalls::move_to(const ChannelValue& messages) {
    count_ = count_in(messages);
    messages_ = messages;
}

void AnsweredCalls::count_on(const ChannelValue& messages) {
    move_to(messages);
    const std::vector<const json*> unread = chat_messages_from(messages_, count_);
    count_ += read_chat_calls(unread, unread.size()).settled;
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
