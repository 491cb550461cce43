// A collected reply of the interactions family, in either form, and its usage report. Its error
// bodies are the Gemini families' shared ones (google_generate_codec.hpp).

#include <optional>
#include <string>
#include <utility>

#include "codec_support.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;

// Builds one part from an entry of the older outputs list by its type: text, thought or
// function_call, and anything else becomes an Opaque that keeps the whole entry as JSON under its
// type. An entry that is not an object throws MalformedReply.
qarn::Part output_part(const Value& output, bool output_limited, const DecodeContext& context) {
    if (!output.is_object()) throw MalformedReply("An output of the reply is not an object");
    const std::string type = text_member(output, "type");
    if (type == "text") return qarn::Text{text_member(output, "text")};
    if (type == "thought") {
        qarn::Thought thought;
        if (const Value* summary = array_member(output, "summary")) {
            for (const auto& entry : *summary) {
                // Only summary entries of type "text" are kept. A thought with no summary array or
                // no string signature still becomes a Thought, with those fields left empty.
                if (text_member(entry, "type") == "text") {
                    thought.summary.push_back(text_member(entry, "text"));
                }
            }
        }
        if (output.contains("signature") && output["signature"].is_string()) {
            thought.signature = output["signature"].get<std::string>();
        }
        return thought;
    }
    if (type == "function_call") {
        // Missing arguments go on as "{}". When the interaction stopped at its output limit,
        // ArgumentsEnd::OutputLimit is passed instead of Complete, so tool_call_part is told that
        // the reply was cut at that limit.
        const auto arguments = output.find("arguments");
        return tool_call_part({text_member(output, "id"), text_member(output, "name"),
                               qarn::ToolCallKind::ClientExecuted, "function_call", nullptr},
                              arguments != output.end() ? arguments->dump() : std::string("{}"),
                              context.limits,
                              output_limited ? ArgumentsEnd::OutputLimit : ArgumentsEnd::Complete);
    }
    return qarn::Opaque{type, shared_document(output)};
}

// Flattens steps into the older outputs list. A model_output step is replaced by the entries of
// its content array, or by nothing when it has no such array, and every other step is copied as it
// is. For example, [thought, model_output{content:[a, b]}] becomes [thought, a, b].
Value outputs_of_steps(const Value& steps) {
    Value outputs = Value::array();
    for (const auto& step : steps) {
        if (text_member(step, "type") != "model_output") {
            outputs.push_back(step);
        } else if (const Value* contents = array_member(step, "content")) {
            for (const auto& content : *contents) outputs.push_back(content);
        }
    }
    return outputs;
}

}  // namespace

std::optional<Value> google_interactions_outputs(const Value& interaction) {
    // When a reply has both, steps win and outputs is ignored.
    if (const Value* steps = array_member(interaction, "steps")) return outputs_of_steps(*steps);
    if (const Value* outputs = array_member(interaction, "outputs")) return *outputs;
    return std::nullopt;
}

qarn::Usage google_interactions_usage(const Value& usage) {
    qarn::Usage result;
    // A usage that is not an object gives an empty Usage. For example, input 100, tool use 20,
    // output 50 and thoughts 30 give input_total 120, output_total 80 and reasoning 30, against a
    // reported total_tokens of 200.
    if (!usage.is_object()) return result;
    const auto thoughts = reported_count(usage, "total_thought_tokens");
    result.input_total = summed_count({reported_count(usage, "total_input_tokens"),
                                       reported_count(usage, "total_tool_use_tokens")});
    result.output_total = summed_count({reported_count(usage, "total_output_tokens"), thoughts});
    result.provider_reported_total = reported_count(usage, "total_tokens");
    result.cache_read = reported_count(usage, "total_cached_tokens");
    result.reasoning = thoughts;
    complete_usage(result, "total_tokens",
                   "total_input_tokens + total_tool_use_tokens + total_output_tokens + "
                   "total_thought_tokens");
    return result;
}

std::string google_interactions_stop_text(const Value& interaction) {
    const std::string status = text_member(interaction, "status");
    return status == "incomplete" ? "max_output_tokens" : status;
}

void throw_if_google_interactions_error(const Value& interaction) {
    // The shared Gemini error check runs first, so an error object is reported through it before a
    // failed status is.
    throw_if_google_error(interaction);
    if (text_member(interaction, "status") == "failed") {
        throw ReportedFailure("The interaction failed", "failed");
    }
}

qarn::Completion GoogleInteractionsCodec::decode_collected(std::string_view body,
                                                           const DecodeContext& context) const {
    const qarn::json::Document document = parse_reply_json(body, context.limits);
    const Value& reply = document.root();
    if (!reply.is_object()) throw MalformedReply("The provider's reply is not a JSON object");
    throw_if_google_interactions_error(reply);
    // This check comes after the error checks because the stop reason is read from status. A reply
    // that carries an error object throws that error rather than this one.
    if (!reply.contains("status")) throw MalformedReply("The provider's reply has no status");

    qarn::Completion completion;
    completion.stop = stop_reason(context.family, google_interactions_stop_text(reply));
    // Worked out before the parts are built, so each function call knows whether the output limit
    // cut the reply.
    const bool output_limited = completion.stop.kind == qarn::StopKind::MaxTokens;
    qarn::Message native;
    native.id = text_member(reply, "id");
    native.role = qarn::Role::Assistant;
    if (const std::optional<Value> outputs = google_interactions_outputs(reply)) {
        for (const auto& output : *outputs) {
            native.parts.push_back(output_part(output, output_limited, context));
        }
        // wire_output holds the older-form list, flattened from steps when the reply came with
        // them.
        native.wire_output = shared_document(*outputs);
    }
    check_message_limits(native.parts, context.limits);
    attach_native_replay(native, qarn::NativeContext::Family::GoogleInteractions,
                         text_member(reply, "model"));
    completion.messages.push_back(std::move(native));
    if (const Value* usage = object_member(reply, "usage")) {
        completion.usage = google_interactions_usage(*usage);
    }
    // The envelope keeps everything in the reply except its outputs and steps, which the message
    // already carries.
    Value envelope = reply;
    envelope.erase("outputs");
    envelope.erase("steps");
    completion.wire_envelope = shared_document(std::move(envelope));
    return completion;
}

ErrorDetails GoogleInteractionsCodec::error_details(std::string_view body) const {
    try {
        // Only a parse error is caught. A body that is not JSON yields empty details, while one
        // that parses goes to the shared Gemini reader.
        return google_error_details(qarn::json::parse(body, {body.size(), 16}).root());
    } catch (const qarn::json::ParseError&) {
    }
    return {};
}

}  // namespace brindlax::llm
