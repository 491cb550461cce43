#pragma once

// The JSON form of chat messages in a graph's "messages" channel:
//
//   {"role": "assistant", "content": "...",
//    "tool_calls": [{"id": "...", "name": "...", "arguments": "{...}"}], ...}
//
// Every other ChatMessage field (tool_call_id, tool_name, tool_status, tool_retryable,
// tool_effect_uncertain, image_urls, reasoning, reasoning_details) has a key of the same name.
// Writing leaves out fields that hold their default value; reading takes a missing key as the
// default. A tool call is {"id", "name", "arguments"}; a tool definition is
// {"name", "description", "parameters"}.

#include <cstddef>
#include <string>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/channel_value.hpp"
#include "brindlax/json.hpp"
#include "brindlax/message_projection.hpp"
#include "qarn/message.hpp"

namespace brindlax::graph {

// The channel that holds a graph's conversation, when the graph declares it.
inline constexpr const char* MESSAGES_CHANNEL = "messages";

json chat_message_to_json(const ChatMessage& message);
json tool_call_to_json(const ToolCall& call);
json chat_tool_to_json(const ChatTool& tool);
// Throws std::invalid_argument naming the field when the value is not a message object.
ChatMessage chat_message_from_json(const json& value);
// Throws std::invalid_argument naming the field (and the call's id) when the value is not a tool
// call object.
ToolCall tool_call_from_json(const json& value);
// Message `index` of `messages`, the value of the messages channel `channel`; the error of a
// message that is not one names it by its place and role.
ChatMessage channel_chat_message(const ChannelValue& messages, std::size_t index,
                                 const std::string& channel);

// The JSON array of native messages' chat projections (message_projection.hpp), of any range of
// qarn::Message (a vector, a request's messages).
// A native message's chat form: that of its projection (message_projection.hpp). A message of one
// text part, what a conversation is mostly made of, is written without building the projection.
json native_message_to_chat_json(const qarn::Message& message);

template <class Messages>
json chat_messages_to_json(const Messages& messages) {
    json projected = json::array();
    projected.get_ref<json::array_t&>().reserve(messages.size());
    for (const qarn::Message& message : messages)
        projected.push_back(native_message_to_chat_json(message));
    return projected;
}

}  // namespace brindlax::graph
