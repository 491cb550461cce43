// The request body of the chat completions family.
//
// Controls the family has no field for are refused, not dropped, so that a request never runs
// with less than it asked for. Controls only a routing service takes (OpenRouter's routing,
// fallback models, reasoning block) are refused unless the endpoint is one. The model's private
// reasoning from earlier turns (thinking, reasoning, thoughts) is left out: the family takes no
// reasoning back.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "brindlax/provider_request.hpp"
#include "openai_chat_codec.hpp"
#include "qarn/image.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

constexpr std::array<std::string_view, 12> kPartNames = {"Text",
                                                         "Refusal",
                                                         "ToolCall",
                                                         "InvalidToolCall",
                                                         "Thinking",
                                                         "RedactedThinking",
                                                         "ServerToolResult",
                                                         "ToolResult",
                                                         "Reasoning",
                                                         "Opaque",
                                                         "Image",
                                                         "Thought"};
static_assert(std::variant_size_v<qarn::Part> == kPartNames.size());

[[noreturn]] void refuse(ErrorKind kind, const std::string& message) {
    throw RequestRefused(kind, message);
}

std::string where(std::size_t message_index) { return "message " + std::to_string(message_index); }

[[noreturn]] void refuse_part(const qarn::Part& part, std::string_view role, std::size_t index) {
    refuse(ErrorKind::Unsupported, "openai.chat cannot send a " +
                                       std::string(kPartNames[part.index()]) + " part in a " +
                                       std::string(role) + " message (" + where(index) + ")");
}

bool is_private_reasoning(const qarn::Part& part) {
    return std::holds_alternative<qarn::Thinking>(part) ||
           std::holds_alternative<qarn::RedactedThinking>(part) ||
           std::holds_alternative<qarn::Reasoning>(part) ||
           std::holds_alternative<qarn::Thought>(part);
}

Value text_block(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

// A single text is sent as a string, several as a list of text blocks.
Value text_content(const std::vector<const std::string*>& texts) {
    if (texts.size() == 1) return *texts.front();
    Value blocks = Value::array();
    for (const auto* text : texts) blocks.push_back(text_block(*text));
    return texts.empty() ? Value("") : blocks;
}

Value instruction_message(const qarn::Message& message, std::string_view role, std::size_t index) {
    std::vector<const std::string*> texts;
    for (const auto& part : message.parts) {
        const auto* text = std::get_if<qarn::Text>(&part);
        if (!text) refuse_part(part, role, index);
        texts.push_back(&text->value);
    }
    return Value{{"role", role}, {"content", text_content(texts)}};
}

std::string image_detail(qarn::ImageDetail detail, std::size_t index) {
    switch (detail) {
        case qarn::ImageDetail::Auto:
            return "auto";
        case qarn::ImageDetail::Low:
            return "low";
        case qarn::ImageDetail::High:
            return "high";
        case qarn::ImageDetail::Original:
            break;
    }
    refuse(ErrorKind::Unsupported,
           "openai.chat has no image detail Original (" + where(index) + ")");
}

Value image_block(const qarn::Image& image, const qarn::descriptor::CodecLimitSet& limits,
                  std::size_t index) {
    if (!qarn::valid_image(image, limits.image_decoded_bytes)) {
        refuse(ErrorKind::InvalidRequest,
               "An image of " + where(index) + " is not a valid inline image of at most " +
                   std::to_string(limits.image_decoded_bytes) + " bytes");
    }
    const std::string url = "data:" + image.mime + ";base64," + *image.data;
    return Value{{"type", "image_url"},
                 {"image_url", {{"url", url}, {"detail", image_detail(image.detail, index)}}}};
}

Value user_message(const qarn::Message& message, const qarn::descriptor::CodecLimitSet& limits,
                   std::size_t index) {
    std::vector<const std::string*> texts;
    bool has_image = false;
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            texts.push_back(&text->value);
        } else if (std::holds_alternative<qarn::Image>(part)) {
            has_image = true;
        } else {
            refuse_part(part, "user", index);
        }
    }
    if (!has_image) return Value{{"role", "user"}, {"content", text_content(texts)}};
    Value blocks = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part))
            blocks.push_back(text_block(text->value));
        if (const auto* image = std::get_if<qarn::Image>(&part)) {
            blocks.push_back(image_block(*image, limits, index));
        }
    }
    return Value{{"role", "user"}, {"content", std::move(blocks)}};
}

Value function_call(const std::string& id, const std::string& name, std::string arguments) {
    return Value{{"id", id},
                 {"type", "function"},
                 {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

Value assistant_message(const qarn::Message& message, std::size_t index) {
    std::string text;
    std::string refusal;
    bool has_text = false;
    Value calls = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* piece = std::get_if<qarn::Text>(&part)) {
            text += piece->value;
            has_text = true;
        } else if (const auto* declined = std::get_if<qarn::Refusal>(&part)) {
            refusal += declined->text;
        } else if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            if (call->kind != qarn::ToolCallKind::ClientExecuted) {
                refuse(ErrorKind::Unsupported,
                       "openai.chat can only send back tool calls the host runs (" + where(index) +
                           ")");
            }
            calls.push_back(function_call(call->id, call->name,
                                          call->input ? call->input->root().dump() : "{}"));
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            calls.push_back(function_call(invalid->id, invalid->name, invalid->raw_fragment));
        } else if (!is_private_reasoning(part)) {
            refuse_part(part, "assistant", index);
        }
    }
    Value result{{"role", "assistant"}};
    result["content"] = has_text || calls.empty() ? Value(text) : Value(nullptr);
    if (!refusal.empty()) result["refusal"] = refusal;
    if (!calls.empty()) result["tool_calls"] = std::move(calls);
    return result;
}

void add_tool_messages(const qarn::Message& message, std::size_t index, Value& messages) {
    for (const auto& part : message.parts) {
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        if (!result) refuse_part(part, "tool", index);
        messages.push_back({{"role", "tool"},
                            {"tool_call_id", result->tool_use_id},
                            {"content", result->content}});
    }
}

Value wire_messages(const ProviderRequest& request, const qarn::descriptor::CodecLimitSet& limits) {
    const auto& messages = provider_request_messages(request);
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    Value wire = Value::array();
    if (!request.controls.system.empty()) {
        wire.push_back({{"role", "system"}, {"content", request.controls.system}});
    }
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const qarn::Message& message = messages[index];
        switch (message.role) {
            case qarn::Role::System:
                wire.push_back(instruction_message(message, "system", index));
                break;
            case qarn::Role::Developer:
                wire.push_back(instruction_message(message, "developer", index));
                break;
            case qarn::Role::User:
                wire.push_back(user_message(message, limits, index));
                break;
            case qarn::Role::Assistant:
                wire.push_back(assistant_message(message, index));
                break;
            case qarn::Role::Tool:
                add_tool_messages(message, index, wire);
                break;
        }
    }
    return wire;
}

Value wire_tools(const ProviderRequest& request, std::optional<bool> strict) {
    Value tools = Value::array();
    for (const ChatTool& tool : request.tools) {
        Value function{{"name", tool.name}};
        if (!tool.description.empty()) function["description"] = tool.description;
        if (!tool.parameters.is_null()) function["parameters"] = Value(tool.parameters);
        if (strict) function["strict"] = *strict;
        tools.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    return tools;
}

void refuse_controls_without_a_field(const ProviderControls& controls) {
    const std::pair<bool, const char*> unsupported[] = {
        {controls.max_tool_calls.has_value(), "max_tool_calls"},
        {controls.reasoning_summary.has_value(), "reasoning_summary"},
        {controls.thinking_budget.has_value(), "thinking_budget"},
        {controls.include_thoughts.has_value(), "include_thoughts"},
        {controls.thinking_level.has_value(), "thinking_level"},
        {controls.thinking_summaries.has_value(), "thinking_summaries"},
        {controls.previous_response_id.has_value(), "previous_response_id"},
        {!controls.previous_response_history.empty(), "previous_response_history"},
        {controls.verbosity.has_value(), "verbosity"},
        {controls.truncation.has_value(), "truncation"},
        {controls.responses_include.has_value(), "responses_include"},
        {controls.thinking_mode.has_value(), "thinking_mode"},
        {controls.output_effort.has_value(), "output_effort"},
        {controls.cache_control.has_value(), "cache_control"},
        {controls.messages_tool_choice.has_value(), "messages_tool_choice"},
        {controls.gemini_history_mode.has_value(), "gemini_history_mode"},
        {controls.gemini_thinking_level.has_value(), "gemini_thinking_level"},
        {!controls.safety_settings.empty(), "safety_settings"},
        {controls.gemini_tool_choice.has_value(), "gemini_tool_choice"},
    };
    for (const auto& [set, name] : unsupported) {
        if (set) {
            refuse(ErrorKind::Unsupported,
                   std::string("openai.chat does not take the control '") + name + "'");
        }
    }
}

void refuse_routing_controls(const ProviderControls& controls) {
    const std::pair<bool, const char*> routing_only[] = {
        {controls.provider.has_value(), "provider"},
        {!controls.models.empty(), "models"},
        {controls.chat_reasoning.has_value(), "chat_reasoning"},
        {controls.include_reasoning.has_value(), "include_reasoning"},
        {controls.usage_include.has_value(), "usage_include"},
    };
    for (const auto& [set, name] : routing_only) {
        if (set) {
            refuse(ErrorKind::Unsupported,
                   std::string("The control '") + name +
                       "' is only sent to a routing service, and this endpoint is not one");
        }
    }
}

// A control's value: the request's, else the model's default, else the family's.
template <class T>
std::optional<T> chosen(const std::optional<T>& requested,
                        std::optional<T> qarn::descriptor::RequestDefaults::*member,
                        const EncodeContext& context) {
    if (requested) return requested;
    if (context.model && context.model->defaults.*member) return context.model->defaults.*member;
    return context.family.defaults.*member;
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool temperature_forbidden(const EncodeContext& context, const std::string& model) {
    const auto& prefixes = context.family.temperature_forbidden_model_prefixes;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return model.starts_with(prefix); });
}

// A number as a person writes it: 2, not 2.0.
std::string number_text(double value) {
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return Value(value).dump();
}

void add_sampling(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto& controls = request.controls;
    const auto& family = context.family;
    if (controls.temperature && temperature_forbidden(context, request.model)) {
        refuse(ErrorKind::InvalidRequest, "The model '" + request.model + "' takes no temperature");
    }
    const auto temperature =
        chosen(controls.temperature, &qarn::descriptor::RequestDefaults::temperature, context);
    if (temperature && !temperature_forbidden(context, request.model)) {
        if (!family.temperature_range.contains(*temperature)) {
            refuse(ErrorKind::InvalidRequest,
                   "temperature " + number_text(*temperature) + " is outside " +
                       number_text(family.temperature_range.minimum) + " to " +
                       number_text(family.temperature_range.maximum));
        }
        body["temperature"] = *temperature;
    }
    if (const auto top_p =
            chosen(controls.top_p, &qarn::descriptor::RequestDefaults::top_p, context)) {
        if (!family.top_p_range.contains(*top_p)) {
            refuse(ErrorKind::InvalidRequest, "top_p " + number_text(*top_p) + " is outside " +
                                                  number_text(family.top_p_range.minimum) + " to " +
                                                  number_text(family.top_p_range.maximum));
        }
        body["top_p"] = *top_p;
    }
}

void add_output_limit(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto limit = chosen(request.controls.max_output_tokens,
                              &qarn::descriptor::RequestDefaults::max_output_tokens, context);
    if (!limit) return;
    if (context.model && *limit > context.model->output_limit) {
        refuse(ErrorKind::InvalidRequest,
               "max_output_tokens " + std::to_string(*limit) + " is above the output limit of " +
                   request.model + " (" + std::to_string(context.model->output_limit) + ")");
    }
    body[context.family.bindings.max_output_tokens] = *limit;
}

// A named choice that must be one of the family's list.
void add_listed(const std::optional<std::string>& value, const std::vector<std::string>& allowed,
                const char* name, Value& body) {
    if (!value) return;
    if (!listed(allowed, *value)) {
        refuse(ErrorKind::InvalidRequest,
               std::string(name) + " '" + *value + "' is not one openai.chat takes");
    }
    body[name] = *value;
}

Value response_format(const qarn::ResponseFormat& format) {
    if (format.kind == qarn::ResponseFormat::Kind::JsonObject)
        return Value{{"type", "json_object"}};
    if (!format.schema || format.name.empty()) {
        refuse(ErrorKind::InvalidRequest,
               "A JSON schema response format needs a name and a schema");
    }
    Value schema{{"name", format.name}};
    if (!format.description.empty()) schema["description"] = format.description;
    schema["schema"] = format.schema->root();
    if (format.strict) schema["strict"] = *format.strict;
    return Value{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

Value routing(const qarn::OpenRouterRouting& routing) {
    Value result = Value::object();
    if (routing.zdr) result["zdr"] = *routing.zdr;
    if (routing.allow_fallbacks) result["allow_fallbacks"] = *routing.allow_fallbacks;
    if (routing.require_parameters) result["require_parameters"] = *routing.require_parameters;
    if (!routing.only.empty()) result["only"] = routing.only;
    if (!routing.order.empty()) result["order"] = routing.order;
    if (!routing.ignore.empty()) result["ignore"] = routing.ignore;
    if (routing.data_collection) result["data_collection"] = *routing.data_collection;
    return result;
}

Value reasoning_block(const qarn::chat::ReasoningOptions& options) {
    Value result = Value::object();
    if (options.effort) result["effort"] = *options.effort;
    if (options.max_tokens) result["max_tokens"] = *options.max_tokens;
    if (options.exclude) result["exclude"] = *options.exclude;
    if (options.enabled) result["enabled"] = *options.enabled;
    return result;
}

void add_routing(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto& controls = request.controls;
    if (!context.routing_service) {
        refuse_routing_controls(controls);
        return;
    }
    const auto& preferences = controls.provider ? controls.provider : context.defaults.provider;
    if (preferences) body["provider"] = routing(*preferences);
    if (!controls.models.empty()) body["models"] = controls.models;
    if (controls.chat_reasoning) body["reasoning"] = reasoning_block(*controls.chat_reasoning);
    if (controls.include_reasoning) body["include_reasoning"] = *controls.include_reasoning;
    if (controls.usage_include) body["usage"] = {{"include", *controls.usage_include}};
}

void add_tools(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto strict = context.model && context.model->defaults.strict_tools
                            ? context.model->defaults.strict_tools
                            : context.family.defaults.strict_tools;
    if (!request.tools.empty()) body["tools"] = wire_tools(request, strict);
    if (const auto& required = request.controls.required_tool) {
        const bool offered =
            std::any_of(request.tools.begin(), request.tools.end(),
                        [&](const ChatTool& tool) { return tool.name == *required; });
        if (!offered) {
            refuse(ErrorKind::InvalidRequest,
                   "The required tool '" + *required + "' is not among the request's tools");
        }
        body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *required}}}};
    }
    if (request.controls.parallel_tool_calls) {
        body["parallel_tool_calls"] = *request.controls.parallel_tool_calls;
    }
}

std::size_t part_count(const ProviderRequest& request) {
    std::size_t parts = 0;
    for (const auto& message : provider_request_messages(request)) parts += message.parts.size();
    return parts;
}

void check_request_size(const ProviderRequest& request,
                        const qarn::descriptor::CodecLimitSet& limits) {
    const auto check = [](std::uint64_t count, std::uint64_t limit, const char* what) {
        if (count > limit) {
            refuse(ErrorKind::ResourceLimit, std::string("The request has more ") + what +
                                                 " than the codec limit of " +
                                                 std::to_string(limit));
        }
    };
    check(provider_request_messages(request).size(), limits.request_messages, "messages");
    check(part_count(request), limits.request_parts, "parts");
    check(request.tools.size(), limits.request_tools, "tools");
}

std::string dumped(const Value& body, std::uint64_t max_bytes) {
    std::string text;
    try {
        text = body.dump();
    } catch (const qarn::json::Value::type_error&) {
        refuse(ErrorKind::InvalidRequest, "The request holds text that is not valid UTF-8");
    }
    if (text.size() > max_bytes) {
        refuse(ErrorKind::ResourceLimit, "The request body of " + std::to_string(text.size()) +
                                             " bytes is larger than the codec limit of " +
                                             std::to_string(max_bytes));
    }
    return text;
}

}  // namespace

std::string OpenAiChatCodec::path(const ProviderRequest&) const { return "/chat/completions"; }

std::string OpenAiChatCodec::encode(const ProviderRequest& request,
                                    const EncodeContext& context) const {
    const auto& controls = request.controls;
    const auto& bindings = context.family.bindings;
    refuse_controls_without_a_field(controls);
    check_request_size(request, context.limits);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");

    Value body = Value::object();
    body[bindings.model] = request.model;
    body[bindings.messages] = wire_messages(request, context.limits);
    add_tools(request, context, body);
    add_output_limit(request, context, body);
    add_sampling(request, context, body);
    add_listed(chosen(controls.reasoning_effort,
                      &qarn::descriptor::RequestDefaults::reasoning_effort, context),
               context.family.reasoning_efforts, "reasoning_effort", body);
    add_listed(
        chosen(controls.service_tier, &qarn::descriptor::RequestDefaults::service_tier, context),
        context.family.service_tiers, "service_tier", body);
    if (controls.response_format)
        body["response_format"] = response_format(*controls.response_format);
    if (controls.store) body["store"] = *controls.store;
    add_routing(request, context, body);
    if (request.mode == ProviderMode::Stream) {
        body[bindings.stream] = true;
        body["stream_options"] = {{"include_usage", true}};  // the last event then reports usage
    }
    return dumped(body, context.limits.request_bytes);
}

}  // namespace brindlax::llm
