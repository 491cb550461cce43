// A collected reply of the chat completions family, its usage report and its error bodies.

#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "openai_chat_codec.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// The counters of a details object other than those the usage record names, by dotted name.
void keep_extra_counts(const Value& usage, const char* details, const char* named,
                       std::map<std::string, qarn::Count>& extra) {
    // A missing details member, or one that is not an object, adds nothing to the extra counts.
    const auto found = usage.find(details);
    if (found == usage.end() || !found->is_object()) return;
    for (const auto& [name, value] : found->items()) {
        // The counter that already has its own usage field is skipped, and only unsigned integers
        // are kept, so negative, fractional or nested values are dropped. For example,
        // prompt_tokens_details {cached_tokens: 5, audio_tokens: 2} adds only
        // "prompt_tokens_details.audio_tokens" = 2, marked as reported.
        if (name != named && value.is_number_unsigned()) {
            extra[std::string(details) + "." + name] = {value.get<std::uint64_t>(),
                                                        qarn::Evidence::Reported};
        }
    }
}

// Yields nothing when the details object is missing or not an object. Otherwise it yields whatever
// reported_count finds under the name inside that object.
std::optional<qarn::Count> nested_count(const Value& usage, const char* details, const char* name) {
    const auto found = usage.find(details);
    if (found == usage.end() || !found->is_object()) return std::nullopt;
    return reported_count(*found, name);
}

// The parts of one reply message, in the order the family lays them out.
std::vector<qarn::Part> message_parts(const Value& message, bool output_limited,
                                      const DecodeContext& context) {
    // The parts follow a fixed order whatever the member order in the JSON: reasoning, then text,
    // then refusal, then tool calls in array order. An empty or missing text member makes no part.
    std::vector<qarn::Part> parts;
    if (const std::string reasoning = text_member(message, "reasoning"); !reasoning.empty()) {
        qarn::Reasoning part;
        part.content.push_back(reasoning);
        parts.emplace_back(std::move(part));
    }
    if (const std::string content = text_member(message, "content"); !content.empty()) {
        parts.emplace_back(qarn::Text{content});
    }
    if (const std::string refusal = text_member(message, "refusal"); !refusal.empty()) {
        parts.emplace_back(qarn::Refusal{refusal, {}});
    }
    // A tool_calls member that is missing or is not an array adds no calls. An element that is not
    // an object stops decoding with MalformedReply.
    const auto calls = message.find("tool_calls");
    if (calls != message.end() && calls->is_array()) {
        for (const auto& call : *calls) {
            if (!call.is_object())
                throw MalformedReply("A tool call of the reply is not an object");
            const std::string type = text_member(call, "type");
            const auto function = call.find("function");
            // A call of any type other than function, or one without a function object, is kept
            // whole as an Opaque part tagged with its type, so it still reaches the caller.
            if (type != "function" || function == call.end() || !function->is_object()) {
                parts.emplace_back(qarn::Opaque{type, shared_document(call)});
                continue;
            }
            // When the reply stopped at its token cap, the arguments are marked as ended by the
            // output limit rather than complete, because their text may break off partway.
            parts.push_back(tool_call_part(
                {text_member(call, "id"), text_member(*function, "name"),
                 qarn::ToolCallKind::ClientExecuted, "function", nullptr},
                text_member(*function, "arguments"), context.limits,
                output_limited ? ArgumentsEnd::OutputLimit : ArgumentsEnd::Complete));
        }
    }
    return parts;
}

// What the "error" member of a reply says; nothing when it has none. A message may also stand
// alone as the member's text.
std::optional<ErrorDetails> openai_chat_error(const Value& reply) {
    const auto error = reply.find("error");
    // A missing or null error member means no error. A string member is taken as the message
    // itself, with no vendor code.
    if (error == reply.end() || error->is_null()) return std::nullopt;
    if (error->is_string()) return ErrorDetails{error->get<std::string>(), {}};
    ErrorDetails details;
    // An error member of any other type, such as a number or an array, still counts as an error,
    // but with empty details.
    if (error->is_object()) {
        details.message = text_member(*error, "message");
        details.vendor_code = openai_vendor_code(*error);
    }
    return details;
}

}  // namespace

void throw_if_openai_chat_error(const Value& reply) {
    std::optional<ErrorDetails> error = openai_chat_error(reply);
    if (!error) return;
    // An empty message falls back to a generic text, so the exception always carries a message.
    throw ReportedFailure(
        error->message.empty() ? "The provider reported an error" : error->message,
        std::move(error->vendor_code));
}

qarn::Usage openai_chat_usage(const Value& usage) {
    qarn::Usage result;
    // A usage member that is not an object gives an empty usage record instead of failing.
    if (!usage.is_object()) return result;
    result.input_total = reported_count(usage, "prompt_tokens");
    result.output_total = reported_count(usage, "completion_tokens");
    result.provider_reported_total = reported_count(usage, "total_tokens");
    result.cache_read = nested_count(usage, "prompt_tokens_details", "cached_tokens");
    result.reasoning = nested_count(usage, "completion_tokens_details", "reasoning_tokens");
    keep_extra_counts(usage, "prompt_tokens_details", "cached_tokens", result.extra);
    keep_extra_counts(usage, "completion_tokens_details", "reasoning_tokens", result.extra);
    complete_usage(result, "total_tokens", "prompt_tokens + completion_tokens");
    return result;
}

qarn::Completion OpenAiChatCodec::decode_collected(std::string_view body,
                                                   const DecodeContext& context) const {
    // The body is parsed within the decode limits before anything else is looked at.
    const qarn::json::Document document = parse_reply_json(body, context.limits);
    const Value& reply = document.root();
    if (!reply.is_object()) throw MalformedReply("The provider's reply is not a JSON object");
    // The error member is checked before choices. An error reply that has no choices therefore
    // reports the provider's error rather than MalformedReply.
    throw_if_openai_chat_error(reply);
    const auto choices = reply.find("choices");
    if (choices == reply.end() || !choices->is_array() || choices->empty() ||
        !choices->front().is_object()) {
        throw MalformedReply("The provider's reply has no choices");
    }
    // Only the first choice is read; any further choices are ignored.
    const Value& choice = choices->front();
    const auto message = choice.find("message");
    if (message == choice.end() || !message->is_object()) {
        throw MalformedReply("The provider's reply has no message");
    }

    qarn::Completion completion;
    // The stop reason is decided before the parts are built, so a MaxTokens stop can mark
    // tool-call arguments as cut off.
    completion.stop = stop_reason(context.family, text_member(choice, "finish_reason"));
    const bool output_limited = completion.stop.kind == qarn::StopKind::MaxTokens;
    qarn::Message native;
    native.id = text_member(reply, "id");
    native.role = qarn::Role::Assistant;
    native.parts = message_parts(*message, output_limited, context);
    check_message_limits(native.parts, context.limits);
    // The raw message object is kept next to the parsed parts, and the native replay context is
    // attached under the reply's model name.
    native.wire_output = shared_document(*message);
    attach_native_replay(native, qarn::NativeContext::Family::OpenAiChat,
                         text_member(reply, "model"));
    completion.messages.push_back(std::move(native));

    // Usage is optional: without the member, the completion keeps its default usage.
    if (const auto usage = reply.find("usage"); usage != reply.end()) {
        completion.usage = openai_chat_usage(*usage);
    }
    // The envelope is a copy of the whole reply with choices removed. It keeps the top-level
    // members, such as id, model and usage, without repeating the message already stored in
    // wire_output.
    Value envelope = reply;
    envelope.erase("choices");
    completion.wire_envelope = shared_document(std::move(envelope));
    return completion;
}

ErrorDetails OpenAiChatCodec::error_details(std::string_view body) const {
    // A body that fails to parse, or that is not an object, gives empty details instead of
    // throwing, because error bodies need not be JSON at all.
    try {
        const auto document = qarn::json::parse(body, {body.size(), 16});
        if (!document.root().is_object()) return {};
        return openai_chat_error(document.root()).value_or(ErrorDetails{});
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

}  // namespace brindlax::llm
