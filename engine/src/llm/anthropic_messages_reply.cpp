// A collected reply of the messages family, its usage report and its error bodies.

#include <optional>
#include <string>
#include <utility>

#include "anthropic_messages_codec.hpp"
#include "codec_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// Turns one content block into a part by its "type" member. Any type not listed here is kept whole
// as Opaque. output_limited marks tool arguments as cut off when the reply stopped at its output
// cap.
qarn::Part block_part(const Value& block, bool output_limited, const DecodeContext& context) {
    if (!block.is_object()) throw MalformedReply("A content block of the reply is not an object");
    const std::string type = text_member(block, "type");
    if (type == "text") return qarn::Text{text_member(block, "text")};
    if (type == "thinking") {
        // The signature is copied only when it is a string. Without one, the block is unsigned
        // thinking.
        qarn::Thinking thinking{text_member(block, "thinking"), std::nullopt};
        if (block.contains("signature") && block["signature"].is_string()) {
            thinking.signature = block["signature"].get<std::string>();
        }
        return thinking;
    }
    if (type == "redacted_thinking") return qarn::RedactedThinking{text_member(block, "data")};
    if (type == "tool_use" || type == "server_tool_use") {
        const auto input = block.find("input");
        // The input object goes on as its serialised JSON text. A tool block with no input gives
        // empty arguments text.
        const std::string arguments = input != block.end() ? input->dump() : std::string();
        // The wire type is kept beside the kind, so the call records which of the two block types
        // it came from.
        const auto kind = type == "tool_use" ? qarn::ToolCallKind::ClientExecuted
                                             : qarn::ToolCallKind::ServerExecuted;
        return tool_call_part(
            {text_member(block, "id"), text_member(block, "name"), kind, type, nullptr}, arguments,
            context.limits, output_limited ? ArgumentsEnd::OutputLimit : ArgumentsEnd::Complete);
    }
    // This runs after the tool_use and server_tool_use checks, so those never reach it. An absent
    // "content" gives a null document.
    if (is_anthropic_server_tool_result(type)) {
        const auto content = block.find("content");
        return qarn::ServerToolResult{text_member(block, "tool_use_id"), type,
                                      content != block.end() ? shared_document(*content) : nullptr};
    }
    return qarn::Opaque{type, shared_document(block)};
}

// What a reply of type "error" says; nothing for any other reply.
std::optional<ErrorDetails> anthropic_messages_error(const Value& reply) {
    // Only the "type" member decides. When the "error" member is missing, message and code are
    // read from an empty object instead.
    if (text_member(reply, "type") != "error") return std::nullopt;
    const Value no_error = Value::object();
    const Value* error = object_member(reply, "error");
    return ErrorDetails{text_member(error ? *error : no_error, "message"),
                        text_member(error ? *error : no_error, "type")};
}

}  // namespace

bool is_anthropic_server_tool_result(std::string_view type) {
    // Any type ending in "_tool_result" counts, so result types the code does not list by name are
    // still recognised.
    return type.ends_with("_tool_result");
}

qarn::Usage anthropic_messages_usage(const Value& usage) {
    qarn::Usage result;
    if (!usage.is_object()) return result;
    result.input_uncached = reported_count(usage, "input_tokens");
    result.cache_write = reported_count(usage, "cache_creation_input_tokens");
    result.cache_read = reported_count(usage, "cache_read_input_tokens");
    // Example: input_tokens 10, cache_creation_input_tokens 200 and cache_read_input_tokens 3000
    // give an input total of 3210.
    result.input_total =
        summed_count({result.input_uncached, result.cache_write, result.cache_read});
    result.output_total = reported_count(usage, "output_tokens");
    complete_usage(result, {}, {});
    return result;
}

qarn::StopReason anthropic_messages_stop(const qarn::descriptor::FamilyRules& family,
                                         const Value& message) {
    qarn::StopReason reason = stop_reason(family, text_member(message, "stop_reason"));
    // stop_sequence is attached only when it is a string, so a null stop_sequence leaves the
    // sequence unset.
    if (message.contains("stop_sequence") && message["stop_sequence"].is_string()) {
        reason.sequence = message["stop_sequence"].get<std::string>();
    }
    return reason;
}

void throw_if_anthropic_messages_error(const Value& reply) {
    std::optional<ErrorDetails> error = anthropic_messages_error(reply);
    if (!error) return;
    // An error with an empty message still throws, with a fixed text in place of the message. The
    // error's type travels as the vendor code.
    throw ReportedFailure(
        error->message.empty() ? "The provider reported an error" : error->message,
        std::move(error->vendor_code));
}

qarn::Completion AnthropicMessagesCodec::decode_collected(std::string_view body,
                                                          const DecodeContext& context) const {
    const qarn::json::Document document = parse_reply_json(body, context.limits);
    const Value& reply = document.root();
    if (!reply.is_object()) throw MalformedReply("The provider's reply is not a JSON object");
    // The error check comes before the content check: an error reply has no content and would
    // otherwise be reported as malformed.
    throw_if_anthropic_messages_error(reply);
    const Value* content = array_member(reply, "content");
    if (!content) throw MalformedReply("The provider's reply has no content");

    qarn::Completion completion;
    completion.stop = anthropic_messages_stop(context.family, reply);
    // The stop reason is read before the blocks, so every block_part knows whether the reply hit
    // MaxTokens.
    const bool output_limited = completion.stop.kind == qarn::StopKind::MaxTokens;
    qarn::Message native;
    native.id = text_member(reply, "id");
    native.role = qarn::Role::Assistant;
    for (const auto& block : *content) {
        native.parts.push_back(block_part(block, output_limited, context));
    }
    // Limits are checked once, over the whole message, after all its parts are built.
    check_message_limits(native.parts, context.limits);
    // The raw content array is kept beside the converted parts, tagged with this family and the
    // model, for replay.
    native.wire_output = shared_document(*content);
    attach_native_replay(native, qarn::NativeContext::Family::AnthropicMessages,
                         text_member(reply, "model"));
    completion.messages.push_back(std::move(native));
    if (const Value* usage = object_member(reply, "usage")) {
        completion.usage = anthropic_messages_usage(*usage);
    }
    // The envelope is the reply without "content": that array is already kept as wire_output, so
    // it is not stored twice.
    Value envelope = reply;
    envelope.erase("content");
    completion.wire_envelope = shared_document(std::move(envelope));
    return completion;
}

ErrorDetails AnthropicMessagesCodec::error_details(std::string_view body) const {
    try {
        // Parse failures are caught here. A body that is not JSON, or not an error object, gives
        // empty details rather than a throw.
        const auto document = qarn::json::parse(body, {body.size(), 16});
        return anthropic_messages_error(document.root()).value_or(ErrorDetails{});
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

}  // namespace brindlax::llm
