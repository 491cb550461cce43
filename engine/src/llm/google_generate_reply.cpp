// A collected reply of the generate-content family, its usage report and the error bodies both
// Gemini families share.

#include <string>
#include <utility>

#include "codec_support.hpp"
#include "google_generate_codec.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// A signature counts only when it is a string; any other type is the same as none.
std::optional<std::string> signature_of(const Value& part) {
    const auto found = part.find("thoughtSignature");
    if (found == part.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Only a boolean true marks a thought. A missing member, or a string such as "yes", leaves the
// part ordinary text.
bool is_thought(const Value& part) {
    const auto found = part.find("thought");
    return found != part.end() && found->is_boolean() && found->get<bool>();
}

// The native parts of one content part. A thought signature on text comes after the text, as
// a Thought without summary, so a stream that learns of it last builds the same parts.
void add_parts(const Value& part, std::size_t& calls, const DecodeContext& context,
               std::vector<qarn::Part>& parts) {
    if (!part.is_object()) throw MalformedReply("A content part of the reply is not an object");
    // A function call is checked first, so a part that also carries text becomes only a call.
    if (part.contains("functionCall")) {
        parts.push_back(google_function_call(part, ++calls, context));
        return;
    }
    if (!part.contains("text")) {
        // A part with neither text nor a call is kept whole as Opaque, typed by the first key its
        // iteration yields; an empty object gets an empty type.
        const std::string type = part.empty() ? std::string() : part.begin().key();
        parts.emplace_back(qarn::Opaque{type, shared_document(part)});
        return;
    }
    const std::string text = text_member(part, "text");
    // An empty thought text gives a Thought with no summary, which still keeps the part's
    // signature.
    if (is_thought(part)) {
        qarn::Thought thought;
        if (!text.empty()) thought.summary.push_back(text);
        thought.signature = signature_of(part);
        parts.emplace_back(std::move(thought));
        return;
    }
    // Empty text makes no Text part, but its signature still becomes a summary-less Thought. The
    // request's add_thought puts such a signature back on the text before it.
    if (!text.empty()) parts.emplace_back(qarn::Text{text});
    if (auto signature = signature_of(part))
        parts.emplace_back(qarn::Thought{{}, std::move(signature)});
}

// A prompt the provider refused to answer has no candidates: the block reason is the stop.
qarn::StopReason blocked_prompt(const Value& reply, const DecodeContext& context) {
    const std::string reason = google_block_reason(reply);
    // With no candidates and no block reason there is nothing to report, so the reply is malformed
    // rather than stopped.
    if (reason.empty()) throw MalformedReply("The provider's reply has no candidates");
    return stop_reason(context.family, reason);
}

}  // namespace

std::string google_block_reason(const Value& response) {
    const Value* feedback = object_member(response, "promptFeedback");
    return feedback ? text_member(*feedback, "blockReason") : std::string();
}

qarn::Part google_function_call(const Value& part, std::size_t number,
                                const DecodeContext& context) {
    const Value* call = object_member(part, "functionCall");
    if (!call) throw MalformedReply("A function call of the reply is not an object");
    std::string id = text_member(*call, "id");
    // The caller increments the count for every function call, including those with an id, so the
    // third call in a reply, if it has no id, is "call_3".
    if (id.empty()) id = "call_" + std::to_string(number);
    qarn::SharedDocument metadata;
    if (auto signature = signature_of(part)) {
        // The metadata is the object {"thoughtSignature": ...}, the shape function_call in the
        // request reads back.
        metadata = shared_document(Value{{"thoughtSignature", *signature}});
    }
    const auto args = call->find("args");
    // The args go back to text so tool_call_part checks them against the limits; missing args are
    // "{}". A collected reply is whole, so the call is Complete.
    const std::string arguments = args != call->end() ? args->dump() : "{}";
    return tool_call_part({std::move(id), text_member(*call, "name"),
                           qarn::ToolCallKind::ClientExecuted, "functionCall", std::move(metadata)},
                          arguments, context.limits, ArgumentsEnd::Complete);
}

ErrorDetails google_error_details(const Value& reply) {
    const Value* error = object_member(reply, "error");
    if (!error) return {};
    // The status wins over the number: {"code": 404, "status": "NOT_FOUND"} gives "NOT_FOUND", and
    // with only the code it is "404".
    std::string code = text_member(*error, "status");
    if (code.empty()) code = integer_text(*error, "code");
    return {text_member(*error, "message"), std::move(code)};
}

void throw_if_google_error(const Value& reply) {
    // Only an error that is a JSON object throws; "error": "text" passes through.
    if (!object_member(reply, "error")) return;
    ErrorDetails details = google_error_details(reply);
    throw ReportedFailure(
        details.message.empty() ? "The provider reported an error" : details.message,
        std::move(details.vendor_code));
}

qarn::Usage google_generate_usage(const Value& usage) {
    qarn::Usage result;
    if (!usage.is_object()) return result;
    // Thoughts count twice, in the output total and as reasoning. Prompt 100, tool-use prompt 20,
    // candidates 50 and thoughts 30 give input 120 and output 80, whose sum of 200 complete_usage
    // compares with totalTokenCount.
    const auto thoughts = reported_count(usage, "thoughtsTokenCount");
    result.input_total = summed_count({reported_count(usage, "promptTokenCount"),
                                       reported_count(usage, "toolUsePromptTokenCount")});
    result.output_total = summed_count({reported_count(usage, "candidatesTokenCount"), thoughts});
    result.provider_reported_total = reported_count(usage, "totalTokenCount");
    result.cache_read = reported_count(usage, "cachedContentTokenCount");
    result.reasoning = thoughts;
    complete_usage(result, "totalTokenCount",
                   "promptTokenCount + toolUsePromptTokenCount + candidatesTokenCount + "
                   "thoughtsTokenCount");
    return result;
}

qarn::Completion GoogleGenerateCodec::decode_collected(std::string_view body,
                                                       const DecodeContext& context) const {
    const qarn::json::Document document = parse_reply_json(body, context.limits);
    const Value& reply = document.root();
    if (!reply.is_object()) throw MalformedReply("The provider's reply is not a JSON object");
    throw_if_google_error(reply);

    qarn::Completion completion;
    qarn::Message native;
    native.id = text_member(reply, "responseId");
    native.role = qarn::Role::Assistant;
    const Value* candidates = array_member(reply, "candidates");
    // An empty candidates array is treated like a missing one.
    if (!candidates || candidates->empty()) {
        completion.stop = blocked_prompt(reply, context);
    } else {
        // Only the first candidate becomes the message. The others go with the candidates member,
        // which is erased from the envelope below.
        const Value& candidate = candidates->front();
        const Value* content = object_member(candidate, "content");
        std::size_t calls = 0;
        if (const Value* parts = content ? array_member(*content, "parts") : nullptr) {
            for (const auto& part : *parts) add_parts(part, calls, context, native.parts);
        }
        // The limits are checked once every part is built, before the parts decide the stop
        // reason.
        check_message_limits(native.parts, context.limits);
        // The content as sent is kept as wire output for attach_native_replay. A candidate without
        // content leaves it unset, and so does a blocked prompt.
        if (content) native.wire_output = shared_document(*content);
        completion.stop =
            turn_stop_reason(context.family, text_member(candidate, "finishReason"), native.parts);
    }
    // This runs for a blocked prompt too, whose message then has no parts.
    attach_native_replay(native, qarn::NativeContext::Family::GoogleGenerate,
                         text_member(reply, "modelVersion"));
    completion.messages.push_back(std::move(native));
    if (const Value* usage = object_member(reply, "usageMetadata")) {
        completion.usage = google_generate_usage(*usage);
    }
    // The envelope is the reply's copy without candidates, so its id, usage, model version and
    // prompt feedback stay.
    Value envelope = reply;
    envelope.erase("candidates");
    completion.wire_envelope = shared_document(std::move(envelope));
    return completion;
}

ErrorDetails GoogleGenerateCodec::error_details(std::string_view body) const {
    try {
        // The body is parsed to depth 16. Any parse error gives empty details, and error_body's
        // json_error_details then looks for a message of another shape.
        return google_error_details(qarn::json::parse(body, {body.size(), 16}).root());
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

}  // namespace brindlax::llm
