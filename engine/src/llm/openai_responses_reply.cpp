// A collected reply of the responses family, its usage report and its error bodies.

#include <string>
#include <utility>

#include "codec_support.hpp"
#include "openai_responses_codec.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// Reads a count one level down, such as usage.input_tokens_details.cached_tokens. When
// object_member finds no details object, the result is std::nullopt rather than zero.
std::optional<qarn::Count> nested_count(const Value& usage, const char* details, const char* name) {
    const Value* found = object_member(usage, details);
    return found ? reported_count(*found, name) : std::nullopt;
}

// The texts of the typed entries of a list member ("summary", "content"), in order.
std::vector<std::string> entry_texts(const Value& item, const char* list, const char* type) {
    // Entries whose "type" differs are skipped. For example, a summary list of [summary_text "a",
    // some other entry, summary_text "b"] gives ["a", "b"]. When array_member finds no list, the
    // result is empty.
    std::vector<std::string> texts;
    if (const Value* entries = array_member(item, list)) {
        for (const auto& entry : *entries) {
            if (text_member(entry, "type") == type) texts.push_back(text_member(entry, "text"));
        }
    }
    return texts;
}

// Builds a Reasoning part from a reasoning output item. It takes the id, the summary_text entries
// of "summary" and the reasoning_text entries of "content". Encrypted content and status are set
// only when they are strings and are left untouched otherwise.
qarn::Reasoning reasoning_part(const Value& item) {
    qarn::Reasoning reasoning;
    reasoning.id = text_member(item, "id");
    reasoning.summary = entry_texts(item, "summary", "summary_text");
    reasoning.content = entry_texts(item, "content", "reasoning_text");
    // The encrypted content is kept because reasoning_item in the request encoder sends it back
    // with the item on a later turn.
    if (item.contains("encrypted_content") && item["encrypted_content"].is_string()) {
        reasoning.encrypted_content = item["encrypted_content"].get<std::string>();
    }
    if (item.contains("status") && item["status"].is_string()) {
        reasoning.status = item["status"].get<std::string>();
    }
    return reasoning;
}

// Each content entry of a message item becomes one part, in order. output_text becomes Text,
// refusal becomes Refusal, and any other type becomes an Opaque that holds the whole entry. A
// message item without a content array adds no parts.
void add_message_parts(const Value& item, std::vector<qarn::Part>& parts) {
    const Value* content = array_member(item, "content");
    if (!content) return;
    for (const auto& entry : *content) {
        const std::string type = text_member(entry, "type");
        if (type == "output_text") {
            parts.emplace_back(qarn::Text{text_member(entry, "text")});
        } else if (type == "refusal") {
            parts.emplace_back(qarn::Refusal{text_member(entry, "refusal"), {}});
        } else {
            // Keeping the whole entry means a content type the codec does not model still reaches
            // the caller intact.
            parts.emplace_back(qarn::Opaque{type, shared_document(entry)});
        }
    }
}

}  // namespace

// Dispatches one output item on its "type". output_limited tells tool_call_part whether a function
// call's arguments ended at the output limit or are complete. Items of any other type keep their
// full JSON as an Opaque part, which the request encoder sends back when the item's type matches
// the part's wire type.
void add_openai_responses_item_parts(const Value& item, bool output_limited,
                                     const DecodeContext& context, std::vector<qarn::Part>& parts) {
    if (!item.is_object()) throw MalformedReply("An output item of the reply is not an object");
    const std::string type = text_member(item, "type");
    if (type == "message") {
        add_message_parts(item, parts);
    } else if (type == "reasoning") {
        parts.emplace_back(reasoning_part(item));
    } else if (type == "function_call") {
        parts.push_back(
            tool_call_part({text_member(item, "call_id"), text_member(item, "name"),
                            qarn::ToolCallKind::ClientExecuted, "function_call", nullptr},
                           text_member(item, "arguments"), context.limits,
                           output_limited ? ArgumentsEnd::OutputLimit : ArgumentsEnd::Complete));
    } else {
        parts.emplace_back(qarn::Opaque{type, shared_document(item)});
    }
}

// For example, status "completed" gives "completed", and status "incomplete" with
// incomplete_details.reason "max_output_tokens" gives that reason. An incomplete response with no
// reason, or with no details object, falls back to "incomplete".
std::string openai_responses_stop_text(const Value& response) {
    const std::string status = text_member(response, "status");
    if (status != "incomplete") return status;
    const Value* details = object_member(response, "incomplete_details");
    const std::string reason = details ? text_member(*details, "reason") : std::string();
    return reason.empty() ? status : reason;
}

// Throws when "error" is present and not null, or when the status is "failed". If the error is not
// an object, or only the status says failed, details is the empty object no_error, so the generic
// message is used.
void throw_if_openai_responses_error(const Value& response) {
    const auto error = response.find("error");
    const bool failed = text_member(response, "status") == "failed";
    if ((error == response.end() || error->is_null()) && !failed) return;
    const Value no_error = Value::object();
    // no_error is declared before details and lives in the same scope, so the reference stays
    // valid through the throw.
    const Value& details = error != response.end() && error->is_object() ? *error : no_error;
    const std::string message = text_member(details, "message");
    throw ReportedFailure(message.empty() ? "The provider reported an error" : message,
                          openai_vendor_code(details));
}

// A non-object usage gives a default Usage. Nested breakdowns (cached input tokens, reasoning
// output tokens) are read only through nested_count and stay unset when their details object is
// absent.
qarn::Usage openai_responses_usage(const Value& usage) {
    qarn::Usage result;
    if (!usage.is_object()) return result;
    result.input_total = reported_count(usage, "input_tokens");
    result.output_total = reported_count(usage, "output_tokens");
    result.provider_reported_total = reported_count(usage, "total_tokens");
    result.cache_read = nested_count(usage, "input_tokens_details", "cached_tokens");
    result.reasoning = nested_count(usage, "output_tokens_details", "reasoning_tokens");
    // The wire name of the total and the formula for it are passed to complete_usage along with
    // the counts read above.
    complete_usage(result, "total_tokens", "input_tokens + output_tokens");
    return result;
}

// Order matters here. The provider's error is checked before output is required, so a failed reply
// reports that error rather than "no output". The stop text is computed before the parts so
// output_limited is known while function calls are decoded.
qarn::Completion OpenAiResponsesCodec::decode_collected(std::string_view body,
                                                        const DecodeContext& context) const {
    const qarn::json::Document document = parse_reply_json(body, context.limits);
    const Value& reply = document.root();
    if (!reply.is_object()) throw MalformedReply("The provider's reply is not a JSON object");
    throw_if_openai_responses_error(reply);
    const Value* output = array_member(reply, "output");
    if (!output) throw MalformedReply("The provider's reply has no output");

    const std::string stop_text = openai_responses_stop_text(reply);
    // Only a stop that maps to MaxTokens marks the reply's function-call arguments as ended by the
    // output limit.
    const bool output_limited =
        stop_reason(context.family, stop_text).kind == qarn::StopKind::MaxTokens;
    qarn::Message native;
    native.id = text_member(reply, "id");
    native.role = qarn::Role::Assistant;
    for (const auto& item : *output) {
        add_openai_responses_item_parts(item, output_limited, context, native.parts);
    }
    // Limits are checked once over all parts of the message, after every output item has been
    // added.
    check_message_limits(native.parts, context.limits);
    // The raw output list is kept on the message and attached as native replay for this family,
    // which add_assistant_items in the request encoder can send back unchanged.
    native.wire_output = shared_document(*output);
    attach_native_replay(native, qarn::NativeContext::Family::OpenAiResponses,
                         text_member(reply, "model"));

    qarn::Completion completion;
    // turn_stop_reason receives the parts as well as the wire text, so the stop it chooses can
    // depend on what the message holds.
    completion.stop = turn_stop_reason(context.family, stop_text, native.parts);
    completion.messages.push_back(std::move(native));
    if (const Value* usage = object_member(reply, "usage")) {
        completion.usage = openai_responses_usage(*usage);
    }
    // The envelope is a copy of the reply without "output", so the output items are not stored a
    // second time beside wire_output.
    Value envelope = reply;
    envelope.erase("output");
    completion.wire_envelope = shared_document(std::move(envelope));
    return completion;
}

ErrorDetails OpenAiResponsesCodec::error_details(std::string_view body) const {
    try {
        // A body that is not JSON, or that has no object "error", yields empty details instead of
        // an exception.
        const auto document = qarn::json::parse(body, {body.size(), 16});
        const Value* error = object_member(document.root(), "error");
        if (!error) return {};
        return {text_member(*error, "message"), openai_vendor_code(*error)};
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

}  // namespace brindlax::llm
