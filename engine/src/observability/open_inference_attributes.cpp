#include "open_inference_attributes.hpp"

#include <cstdint>
#include <optional>
#include <string>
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
    const std::string_view prefix = family.substr(0, family.find('.'));
    for (const FamilyVendor& vendor : kFamilyVendors) {
        if (vendor.family_prefix == prefix) return vendor;
    }
    return {prefix, prefix, prefix};
}

// The controls every family shares, by their engine names, and whether the call streams.
std::string invocation_parameters(const PreparedProviderRequest& request) {
    const ProviderControls& controls = request.request().controls;
    json parameters = json::object();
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
    parameters["stream"] = request.mode() == ProviderMode::Stream;
    return parameters.dump(-1, ' ', false, json::error_handler_t::replace);
}

void record_message(Span& span, std::string_view messages, std::size_t index,
                    const ChatMessage& message) {
    const std::string prefix = key(messages, index, "");
    span.set_string_attribute(prefix + std::string(kMessageRole), message.role);
    if (!message.content.empty())
        span.set_string_attribute(prefix + std::string(kMessageContent), message.content);
    if (!message.tool_name.empty())
        span.set_string_attribute(prefix + std::string(kMessageName), message.tool_name);
    if (!message.tool_call_id.empty())
        span.set_string_attribute(prefix + std::string(kMessageToolCallId), message.tool_call_id);
    const std::string calls = prefix + std::string(kMessageToolCalls);
    for (std::size_t i = 0; i < message.tool_calls.size(); ++i) {
        const ToolCall& call = message.tool_calls[i];
        span.set_string_attribute(key(calls, i, kToolCallId), call.id);
        span.set_string_attribute(key(calls, i, kToolCallFunctionName), call.name);
        span.set_string_attribute(key(calls, i, kToolCallFunctionArguments), call.arguments);
    }
}

void record_messages(Span& span, std::string_view messages, std::size_t first,
                     const std::vector<qarn::Message>& native) {
    for (std::size_t i = 0; i < native.size(); ++i)
        record_message(span, messages, first + i, project_message(native[i]));
}

void record_count(Span& span, std::string_view name, const std::optional<qarn::Count>& count) {
    if (count) span.set_int_attribute(name, static_cast<std::int64_t>(count->value));
}

}  // namespace

void record_request(Span& span, const PreparedProviderRequest& request) {
    span.set_string_attribute(kSpanKind, kSpanKindLlm);
    span.set_string_attribute(kModelName, request.model());
    const FamilyVendor vendor = family_vendor(request.family());
    span.set_string_attribute(kSystem, vendor.system);
    span.set_string_attribute(kProvider, vendor.provider);
    span.set_string_attribute(kInvocationParameters, invocation_parameters(request));
    std::size_t first = 0;
    if (const std::string& system = request.request().controls.system; !system.empty()) {
        ChatMessage instructions;
        instructions.role = "system";
        instructions.content = system;
        record_message(span, kInputMessages, first++, instructions);
    }
    record_messages(span, kInputMessages, first, provider_request_messages(request.request()));
}

void record_outcome(Span& span, const qarn::Outcome& outcome) {
    record_messages(span, kOutputMessages, 0, qarn::outcome_messages(outcome));
    const qarn::Usage& usage = qarn::outcome_usage(outcome);
    record_count(span, kTokenCountPrompt, usage.input_total);
    record_count(span, kTokenCountCompletion, usage.output_total);
    record_count(span, kTokenCountTotal, usage.total);
    record_count(span, kTokenCountCacheRead, usage.cache_read);
    record_count(span, kTokenCountCacheWrite, usage.cache_write);
    record_count(span, kTokenCountReasoning, usage.reasoning);
}

}  // namespace brindlax::observability
