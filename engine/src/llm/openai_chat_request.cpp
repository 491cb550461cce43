// The request body of the chat completions family.
//
// Controls the family has no field for are refused, not dropped, so that a request never runs
// with less than it asked for. Controls only a routing service takes (OpenRouter's routing,
// fallback models, reasoning block) are refused unless the endpoint is one. The model's private
// reasoning from earlier turns (thinking, reasoning, thoughts) is left out: the family takes no
// reasoning back.

#include <string>
#include <utility>
#include <variant>

#include "brindlax/provider_request.hpp"
#include "openai_chat_codec.hpp"
#include "request_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

Value text_block(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

// A single text is sent as a string, several as a list of text blocks.
Value text_content(const std::vector<const std::string*>& texts) {
    // One text is sent as a plain string, and no text as an empty string. Two or more become a
    // list of text blocks, so {"a","b"} becomes [{type:text,text:a},{type:text,text:b}].
    if (texts.size() == 1) return *texts.front();
    Value blocks = Value::array();
    for (const auto* text : texts) blocks.push_back(text_block(*text));
    return texts.empty() ? Value("") : blocks;
}

Value instruction_message(const EncodeContext& context, const qarn::Message& message,
                          std::string_view role, std::size_t index) {
    // The texts are held in a local vector so that the pointers handed to text_content stay valid
    // until the message value is built.
    const std::vector<std::string> texts = instruction_texts(context, message, index);
    std::vector<const std::string*> pointers;
    for (const auto& text : texts) pointers.push_back(&text);
    return Value{{"role", role}, {"content", text_content(pointers)}};
}

Value image_block(const EncodeContext& context, const qarn::Image& image, std::size_t index) {
    // The image is checked against the limits before its data is inlined as a data URL. For
    // example, mime image/png gives "data:image/png;base64," followed by the data.
    check_image(image, context.limits, index);
    const std::string url = "data:" + image.mime + ";base64," + *image.data;
    return Value{
        {"type", "image_url"},
        {"image_url", {{"url", url}, {"detail", image_detail_word(context, image.detail, index)}}}};
}

Value user_message(const EncodeContext& context, const qarn::Message& message, std::size_t index) {
    std::vector<const std::string*> texts;
    bool has_image = false;
    // This first pass only sorts the parts: texts are collected, images are only noted, and every
    // other part kind goes to refuse_part.
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            texts.push_back(&text->value);
        } else if (std::holds_alternative<qarn::Image>(part)) {
            has_image = true;
        } else {
            refuse_part(context, part, "user", index);
        }
    }
    // Without images, the content takes the compact text form. With any image, a second pass
    // builds a block list that keeps texts and images in their original order.
    if (!has_image) return Value{{"role", "user"}, {"content", text_content(texts)}};
    Value blocks = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part))
            blocks.push_back(text_block(text->value));
        if (const auto* image = std::get_if<qarn::Image>(&part)) {
            blocks.push_back(image_block(context, *image, index));
        }
    }
    return Value{{"role", "user"}, {"content", std::move(blocks)}};
}

Value function_call(const std::string& id, const std::string& name, std::string arguments) {
    return Value{{"id", id},
                 {"type", "function"},
                 {"function", {{"name", name}, {"arguments", std::move(arguments)}}}};
}

// All text parts are joined into one string with no separator, and all refusals likewise. For
// example, texts "Hi" and " there" are sent as "Hi there".
Value assistant_message(const EncodeContext& context, const qarn::Message& message,
                        std::size_t index) {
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
            // Only tool calls the host runs can be sent back; any other kind stops encoding with
            // Unsupported.
            if (call->kind != qarn::ToolCallKind::ClientExecuted) {
                refuse(ErrorKind::Unsupported,
                       "openai.chat can only send back tool calls the host runs (" + where(index) +
                           ")");
            }
            calls.push_back(function_call(call->id, call->name, tool_input_text(*call)));
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            // An invalid tool call is sent back with its raw fragment as the arguments, so the
            // model sees what it produced.
            calls.push_back(function_call(invalid->id, invalid->name, invalid->raw_fragment));
        } else if (!is_private_reasoning(part)) {
            refuse_part(context, part, "assistant", index);
        }
    }
    Value result{{"role", "assistant"}};
    // Content is null only when the message has tool calls and no text part. A message with
    // neither sends an empty string, and an empty text part still sends "" rather than null.
    result["content"] = has_text || calls.empty() ? Value(text) : Value(nullptr);
    if (!refusal.empty()) result["refusal"] = refusal;
    if (!calls.empty()) result["tool_calls"] = std::move(calls);
    return result;
}

void add_tool_messages(const EncodeContext& context, const qarn::Message& message,
                       std::size_t index, Value& messages) {
    // Each tool result becomes its own tool-role wire message, so one message holding three
    // results adds three entries, in order.
    for (const auto& part : message.parts) {
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        if (!result) refuse_part(context, part, "tool", index);
        messages.push_back({{"role", "tool"},
                            {"tool_call_id", result->tool_use_id},
                            {"content", result->content}});
    }
}

void add_wire_message(const EncodeContext& context, const qarn::Message& message, std::size_t index,
                      Value& wire) {
    // A tool message may add several wire entries; each other role adds exactly one.
    switch (message.role) {
        case qarn::Role::System:
            wire.push_back(instruction_message(context, message, "system", index));
            break;
        case qarn::Role::Developer:
            wire.push_back(instruction_message(context, message, "developer", index));
            break;
        case qarn::Role::User:
            wire.push_back(user_message(context, message, index));
            break;
        case qarn::Role::Assistant:
            wire.push_back(assistant_message(context, message, index));
            break;
        case qarn::Role::Tool:
            add_tool_messages(context, message, index, wire);
            break;
    }
}

// The members of the messages list: the request's system text, then each message.
std::string wire_messages_text(const ProviderRequest& request, const EncodeContext& context) {
    const auto& messages = provider_request_messages(request);
    // An empty message list is refused before any wire value is built.
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    Value leading = Value::array();
    // A non-empty system control goes first, as its own system message, ahead of every converted
    // message.
    if (!request.controls.system.empty()) {
        leading.push_back({{"role", "system"}, {"content", request.controls.system}});
    }
    // The list is written out as text here; encode splices that text into the body afterwards.
    return wire_list_text(leading, messages, context,
                          [&context](const qarn::Message& message, std::size_t index, Value& wire) {
                              add_wire_message(context, message, index, wire);
                          });
}

Value wire_tools(const ProviderRequest& request, std::optional<bool> strict) {
    Value tools = Value::array();
    for (const ChatTool& tool : request.tools) {
        Value function{{"name", tool.name}};
        if (!tool.description.empty()) function["description"] = tool.description;
        // Description and parameters are sent only when they are set. Strict, when strict_tools
        // gives a value, is applied to every tool alike.
        if (!tool.parameters.is_null()) function["parameters"] = Value(tool.parameters);
        if (strict) function["strict"] = *strict;
        tools.push_back({{"type", "function"}, {"function", std::move(function)}});
    }
    return tools;
}

Value response_format(const qarn::ResponseFormat& format) {
    const Value* schema_document = response_schema(format, /*needs_name=*/true);
    // With no schema, the format asks only for a JSON object. Otherwise a named json_schema block
    // carries the schema, its description when set, and its strict flag when set.
    if (!schema_document) return Value{{"type", "json_object"}};
    Value schema{{"name", format.name}};
    if (!format.description.empty()) schema["description"] = format.description;
    schema["schema"] = *schema_document;
    if (format.strict) schema["strict"] = *format.strict;
    return Value{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

Value reasoning_block(const qarn::chat::ReasoningOptions& options) {
    // Only the options that are set are written, so options with nothing set send an empty object.
    Value result = Value::object();
    if (options.effort) result["effort"] = *options.effort;
    if (options.max_tokens) result["max_tokens"] = *options.max_tokens;
    if (options.exclude) result["exclude"] = *options.exclude;
    if (options.enabled) result["enabled"] = *options.enabled;
    return result;
}

// OpenRouter's routing, fallback models and reasoning block; only a routing service takes them.
void add_routing(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto& controls = request.controls;
    add_routing_choices(request, context, body);
    // Routing choices always go through add_routing_choices. The reasoning block,
    // include_reasoning and usage members are written only when the context is a routing service.
    if (!context.routing_service) return;
    if (controls.chat_reasoning) body["reasoning"] = reasoning_block(*controls.chat_reasoning);
    if (controls.include_reasoning) body["include_reasoning"] = *controls.include_reasoning;
    if (controls.usage_include) body["usage"] = {{"include", *controls.usage_include}};
}

void add_tools(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    if (!request.tools.empty()) body["tools"] = wire_tools(request, strict_tools(context));
    if (const auto& required = request.controls.required_tool) {
        // The required tool is checked against the request before tool_choice names it.
        check_required_tool(request, *required);
        body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *required}}}};
    }
    if (request.controls.parallel_tool_calls) {
        body["parallel_tool_calls"] = *request.controls.parallel_tool_calls;
    }
}

}  // namespace

std::string OpenAiChatCodec::path(const ProviderRequest&) const { return "/chat/completions"; }

std::string OpenAiChatCodec::encode(const ProviderRequest& request,
                                    const EncodeContext& context) const {
    const auto& controls = request.controls;
    const auto& bindings = context.family.bindings;
    // Controls and the request's shape are checked before the body is built, so a refused control
    // stops encoding before any message is converted.
    refuse_controls_without_a_field(controls, context);
    check_request_shape(request, context.limits);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");

    Value body = Value::object();
    body[bindings.model] = request.model;
    // Messages are encoded before tools and the other fields, so a refused message part stops
    // encoding before those are built.
    const std::string messages = wire_messages_text(request, context);
    body[bindings.messages] = nullptr;  // written from `messages` by dumped_with_list
    add_tools(request, context, body);
    // The output limit, temperature and top_p are each written only when their chosen_* helper
    // returns a value.
    if (const auto limit = chosen_output_limit(request, context)) {
        body[bindings.max_output_tokens] = *limit;
    }
    if (const auto temperature = chosen_temperature(request, context)) {
        body["temperature"] = *temperature;
    }
    if (const auto top_p = chosen_top_p(request, context)) body["top_p"] = *top_p;
    // The effort comes from the control, or else from the request defaults through chosen.
    // checked_choice then tests it against the family's listed efforts, and the service tier below
    // takes the same path.
    if (const auto effort =
            checked_choice(chosen(controls.reasoning_effort,
                                  &qarn::descriptor::RequestDefaults::reasoning_effort, context),
                           context.family.reasoning_efforts, "reasoning_effort", context)) {
        body["reasoning_effort"] = *effort;
    }
    if (const auto tier =
            checked_choice(chosen(controls.service_tier,
                                  &qarn::descriptor::RequestDefaults::service_tier, context),
                           context.family.service_tiers, "service_tier", context)) {
        body["service_tier"] = *tier;
    }
    if (controls.response_format)
        body["response_format"] = response_format(*controls.response_format);
    // store is sent only when the control is set, whether it is true or false.
    if (controls.store) body["store"] = *controls.store;
    add_routing(request, context, body);
    // Streaming sets the family's stream field under its bound name.
    if (request.mode == ProviderMode::Stream) {
        body[bindings.stream] = true;
        body["stream_options"] = {{"include_usage", true}};  // the last event then reports usage
    }
    // The final text is checked against the request byte limit while the messages list is written
    // into its placeholder.
    return dumped_with_list(body, bindings.messages, messages, context.limits.request_bytes);
}

}  // namespace brindlax::llm
