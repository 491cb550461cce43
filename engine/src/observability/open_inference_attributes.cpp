/*
 * Flattens one provider call into OpenInference span attributes appended to an Attributes list.
 * The request side writes the span kind and the model. It also writes system and provider derived
 * from the request's family, and the shared controls as one JSON string. Input messages are
 * numbered from 0, with any system instructions taking index 0. The outcome side writes output
 * messages numbered from 0, plus whichever token counts the usage holds. Each qarn::Message is
 * first projected to a ChatMessage, and key() turns message and tool-call positions into dotted
 * names.
 */
#include "open_inference_attributes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/message_projection.hpp"

namespace brindlax::observability {
namespace {

constexpr std::string_view kSpanKind = "openinference.span.kind";
constexpr std::string_view kSpanKindLlm = "LLM";
constexpr std::string_view kModelName = "llm.model_name";
constexpr std::string_view kSystem = "llm.system";
constexpr std::string_view kProvider = "llm.provider";
constexpr std::string_view kInvocationParameters = "llm.invocation_parameters";
constexpr std::string_view kInputMessages = "llm.input_messages";
constexpr std::string_view kOutputMessages = "llm.output_messages";

constexpr std::string_view kMessageRole = "message.role";
constexpr std::string_view kMessageContent = "message.content";
constexpr std::string_view kMessageName = "message.name";
constexpr std::string_view kMessageToolCallId = "message.tool_call_id";
constexpr std::string_view kMessageToolCalls = "message.tool_calls";
constexpr std::string_view kToolCallId = "tool_call.id";
constexpr std::string_view kToolCallFunctionName = "tool_call.function.name";
constexpr std::string_view kToolCallFunctionArguments = "tool_call.function.arguments";

constexpr std::string_view kTokenCountPrompt = "llm.token_count.prompt";
constexpr std::string_view kTokenCountCompletion = "llm.token_count.completion";
constexpr std::string_view kTokenCountTotal = "llm.token_count.total";
constexpr std::string_view kTokenCountCacheRead = "llm.token_count.prompt_details.cache_read";
constexpr std::string_view kTokenCountCacheWrite = "llm.token_count.prompt_details.cache_write";
constexpr std::string_view kTokenCountReasoning = "llm.token_count.completion_details.reasoning";

// key("llm.input_messages", 2, "message.role") gives "llm.input_messages.2.message.role". With an
// empty name it gives "llm.input_messages.2.", which add_message extends by plain concatenation.
std::string key(std::string_view prefix, std::size_t index, std::string_view name) {
    std::string joined(prefix);
    joined += '.';
    joined += std::to_string(index);
    joined += '.';
    joined += name;
    return joined;
}

// Whose API a wire family speaks, in the conventions' words: the AI product (llm.system) and
// the provider of the model (llm.provider). "openai.chat" is OpenAI's; a family the table does
// not know is named by its first word in both.
struct FamilyVendor {
    std::string_view family_prefix;
    std::string_view system;
    std::string_view provider;
};

constexpr FamilyVendor kFamilyVendors[] = {
    {"openai", "openai", "openai"},
    {"anthropic", "anthropic", "anthropic"},
    {"google", "vertexai", "google"},
};

FamilyVendor family_vendor(std::string_view family) {
    // With no dot, find returns npos and substr keeps the whole string: "openai.chat" gives
    // "openai", "mistral" gives "mistral".
    const std::string_view prefix = family.substr(0, family.find('.'));
    for (const FamilyVendor& vendor : kFamilyVendors) {
        if (vendor.family_prefix == prefix) return vendor;
    }
    // These views point into the caller's family text. add_request_attributes copies them into
    // attributes at once.
    return {prefix, prefix, prefix};
}

// The controls every family shares, by their engine names, and whether the call streams.
std::string invocation_parameters(const PreparedProviderRequest& request) {
    const ProviderControls& controls = request.request().controls;
    json parameters = json::object();
    // Each control is optional-like. Unset ones are left out rather than written as null.
    const auto put = [&parameters](const char* name, const auto& value) {
        if (value) parameters[name] = *value;
    };
    put("max_output_tokens", controls.max_output_tokens);
    put("max_tool_calls", controls.max_tool_calls);
    put("temperature", controls.temperature);
    put("top_p", controls.top_p);
    put("reasoning_effort", controls.reasoning_effort);
    put("reasoning_summary", controls.reasoning_summary);
    put("thinking_budget", controls.thinking_budget);
    put("include_thoughts", controls.include_thoughts);
    put("thinking_level", controls.thinking_level);
    put("thinking_summaries", controls.thinking_summaries);
    put("service_tier", controls.service_tier);
    put("required_tool", controls.required_tool);
    put("store", controls.store);
    put("include_reasoning", controls.include_reasoning);
    put("parallel_tool_calls", controls.parallel_tool_calls);
    // "stream" is always present, and true only in ProviderMode::Stream.
    parameters["stream"] = request.mode() == ProviderMode::Stream;
    // Compact output. Invalid UTF-8 in a string is replaced rather than thrown on, and non-ASCII
    // is kept as is.
    return parameters.dump(-1, ' ', false, json::error_handler_t::replace);
}

void add_text(Attributes& attributes, std::string key, std::string_view value) {
    attributes.emplace_back(std::move(key), std::string(value));
}

void add_message(Attributes& attributes, std::string_view messages, std::size_t index,
                 const ChatMessage& message) {
    // Ends with ".", so each field name below is appended straight to it.
    const std::string prefix = key(messages, index, "");
    add_text(attributes, prefix + std::string(kMessageRole), message.role);
    // Role is always written, even when empty. Empty content, name or call id is left out.
    if (!message.content.empty())
        add_text(attributes, prefix + std::string(kMessageContent), message.content);
    if (!message.tool_name.empty())
        add_text(attributes, prefix + std::string(kMessageName), message.tool_name);
    if (!message.tool_call_id.empty())
        add_text(attributes, prefix + std::string(kMessageToolCallId), message.tool_call_id);
    const std::string calls = prefix + std::string(kMessageToolCalls);
    // Each tool call gets its own index under message.tool_calls. Its id, name and arguments are
    // written even when empty.
    for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
        const ToolCall& call = message.tool_calls[i];
        add_text(attributes, key(calls, i, kToolCallId), call.id);
        add_text(attributes, key(calls, i, kToolCallFunctionName), call.name);
        add_text(attributes, key(calls, i, kToolCallFunctionArguments), call.arguments);
    }
}

// `native`: a range of qarn::Message (an outcome's, a request's).
template <class Messages>
void add_messages(Attributes& attributes, std::string_view messages, std::size_t first,
                  const Messages& native) {
    // `first` is a copy, and numbering continues from it, so request messages follow a system
    // message at index 0.
    for (const qarn::Message& message : native)
        add_message(attributes, messages, first++, project_message(message));
}

void add_count(Attributes& attributes, std::string_view name,
               const std::optional<qarn::Count>& count) {
    // Absent counts are left out. Present ones are stored as int64, the integer alternative of an
    // attribute.
    if (count) attributes.emplace_back(std::string(name), static_cast<std::int64_t>(count->value));
}

}  // namespace

void add_request_attributes(Attributes& attributes, const PreparedProviderRequest& request) {
    add_text(attributes, std::string(kSpanKind), kSpanKindLlm);
    add_text(attributes, std::string(kModelName), request.model());
    const FamilyVendor vendor = family_vendor(request.family());
    add_text(attributes, std::string(kSystem), vendor.system);
    add_text(attributes, std::string(kProvider), vendor.provider);
    add_text(attributes, std::string(kInvocationParameters), invocation_parameters(request));
    std::size_t first = 0;
    // The system text comes from the controls, not the message list, and becomes a synthetic
    // "system" message.
    if (const std::string& system = request.request().controls.system; !system.empty()) {
        ChatMessage instructions;
        instructions.role = "system";
        instructions.content = system;
        add_message(attributes, kInputMessages, first++, instructions);
    }
    add_messages(attributes, kInputMessages, first, provider_request_messages(request.request()));
}

void add_outcome_attributes(Attributes& attributes, const qarn::Outcome& outcome) {
    // Output messages are numbered from 0, apart from the input numbering.
    add_messages(attributes, kOutputMessages, 0, qarn::outcome_messages(outcome));
    const qarn::Usage& usage = qarn::outcome_usage(outcome);
    add_count(attributes, kTokenCountPrompt, usage.input_total);
    add_count(attributes, kTokenCountCompletion, usage.output_total);
    add_count(attributes, kTokenCountTotal, usage.total);
    add_count(attributes, kTokenCountCacheRead, usage.cache_read);
    add_count(attributes, kTokenCountCacheWrite, usage.cache_write);
    add_count(attributes, kTokenCountReasoning, usage.reasoning);
}

}  // namespace brindlax::observability
