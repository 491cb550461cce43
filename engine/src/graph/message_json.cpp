/*
 * Converts chat messages and tool calls between the ChatMessage and ToolCall structs and JSON
 * objects. The readers leave a missing or null member at its default but throw invalid_argument
 * for a present member of the wrong type. The writers always emit role and content and add other
 * fields only when they are non-empty or true, so empty fields vanish on a round trip.
 * channel_chat_message adds the message's index, role and channel to a parse error.
 */
#include "brindlax/graph/message_json.hpp"

#include <stdexcept>
#include <string>

#include "brindlax/utf8.hpp"

namespace brindlax::graph {
namespace {

// Reads an optional member of the expected JSON type into `target`.
template <class T>
void read_member(const json& message, const char* key, json::value_t type, T& target) {
    auto found = message.find(key);
    // A null member is treated as missing, so target keeps what it held.
    if (found == message.end() || found->is_null()) return;
    if (found->type() != type) {
        // The message names both types, for example "must be string, not number".
        throw std::invalid_argument(std::string("Chat message field \"") + key + "\" must be " +
                                    json(type).type_name() + ", not " + found->type_name());
    }
    target = found->get<T>();
}

}  // namespace

// The id is read outside the try, so once it is read it labels errors from name or arguments. An
// id of the wrong type throws without that label.
ToolCall tool_call_from_json(const json& value) {
    if (!value.is_object()) throw std::invalid_argument("A tool call must be a JSON object");
    ToolCall call;
    read_member(value, "id", json::value_t::string, call.id);
    try {
        read_member(value, "name", json::value_t::string, call.name);
        read_member(value, "arguments", json::value_t::string, call.arguments);
    } catch (const std::invalid_argument& wrong) {
        // valid_utf8 is applied to the id before it goes into the error text.
        throw std::invalid_argument("Tool call \"" + valid_utf8(call.id) + "\": " + wrong.what());
    }
    return call;
}

json tool_call_to_json(const ToolCall& call) {
    // All three members are always written, even when empty.
    return {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

json chat_tool_to_json(const ChatTool& tool) {
    return {
        {"name", tool.name}, {"description", tool.description}, {"parameters", tool.parameters}};
}

json chat_message_to_json(const ChatMessage& message) {
    json value = {{"role", message.role}, {"content", message.content}};
    if (!message.tool_calls.empty()) {
        json calls = json::array();
        for (const auto& call : message.tool_calls) calls.push_back(tool_call_to_json(call));
        value["tool_calls"] = std::move(calls);
    }
    if (!message.tool_call_id.empty()) value["tool_call_id"] = message.tool_call_id;
    if (!message.tool_name.empty()) value["tool_name"] = message.tool_name;
    if (!message.tool_status.empty()) value["tool_status"] = message.tool_status;
    // Both flags are written only when true; a reader meeting their absence leaves the field at
    // its default.
    if (message.tool_retryable) value["tool_retryable"] = true;
    if (message.tool_effect_uncertain) value["tool_effect_uncertain"] = true;
    if (!message.image_urls.empty()) value["image_urls"] = message.image_urls;
    if (!message.reasoning.empty()) value["reasoning"] = message.reasoning;
    if (!message.reasoning_details.empty()) value["reasoning_details"] = message.reasoning_details;
    return value;
}

json native_message_to_chat_json(const qarn::Message& message) {
    const std::string* text = sole_text(message);
    // Without a text from sole_text, the message goes through project_message and then the full
    // chat writer.
    if (!text) return chat_message_to_json(project_message(message));
    // Otherwise the object holds only content and role.
    json value(json::value_t::object);
    value.emplace("content", *text);
    value.emplace("role", role_name(message.role));
    return value;
}

ChatMessage channel_chat_message(const ChannelValue& messages, std::size_t index,
                                 const std::string& channel) {
    const json& message = messages.element(index)->value();
    try {
        return chat_message_from_json(message);
    } catch (const std::invalid_argument& wrong) {
        // Builds a label such as "Message 2 (assistant)". The role is added only when it is a
        // string.
        std::string named = "Message " + std::to_string(index);
        if (message.is_object()) {
            const auto role = message.find("role");
            if (role != message.end() && role->is_string())
                named += " (" + valid_utf8(role->get<std::string>()) + ")";
        }
        throw std::invalid_argument(named + " of the \"" + channel +
                                    "\" channel cannot be read: " + wrong.what());
    }
}

ChatMessage chat_message_from_json(const json& value) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string("A chat message must be a JSON object, not ") +
                                    value.type_name());
    }
    using Type = json::value_t;
    ChatMessage message;
    read_member(value, "role", Type::string, message.role);
    read_member(value, "content", Type::string, message.content);
    // Each element goes through tool_call_from_json, so an error there carries the call's id.
    if (auto calls = value.find("tool_calls"); calls != value.end() && !calls->is_null()) {
        if (!calls->is_array())
            throw std::invalid_argument("Chat message field \"tool_calls\" must be an array");
        for (const auto& call : *calls) message.tool_calls.push_back(tool_call_from_json(call));
    }
    read_member(value, "tool_call_id", Type::string, message.tool_call_id);
    read_member(value, "tool_name", Type::string, message.tool_name);
    read_member(value, "tool_status", Type::string, message.tool_status);
    read_member(value, "tool_retryable", Type::boolean, message.tool_retryable);
    read_member(value, "tool_effect_uncertain", Type::boolean, message.tool_effect_uncertain);
    if (auto urls = value.find("image_urls"); urls != value.end() && !urls->is_null()) {
        if (!urls->is_array())
            throw std::invalid_argument("Chat message field \"image_urls\" must be an array");
        for (const auto& url : *urls) {
            // A single non-string element rejects the whole message.
            if (!url.is_string())
                throw std::invalid_argument("Chat message field \"image_urls\" must hold strings");
            message.image_urls.push_back(url.get<std::string>());
        }
    }
    read_member(value, "reasoning", Type::string, message.reasoning);
    // Copied as any JSON, null included, with no type check.
    if (auto details = value.find("reasoning_details"); details != value.end())
        message.reasoning_details = *details;
    return message;
}

}  // namespace brindlax::graph
