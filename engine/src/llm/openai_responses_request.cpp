// The request body of the responses family.
//
// The conversation goes out as input items: messages for instructions, user turns and what the
// assistant said, function calls and their outputs as items of their own. The family's own
// reasoning items (a Reasoning part with an id) go back with their summaries and encrypted
// content, so a reasoning model keeps its train of thought across turns; other families'
// private reasoning is left out. The family's own output items that the codec has no part for
// (Opaque parts that carry their item) go back as they came.

#include <string>
#include <utility>
#include <variant>

#include "brindlax/provider_request.hpp"
#include "openai_responses_codec.hpp"
#include "request_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

// Each text becomes one content block of block_type, in order. For example, ["a", "b"] with
// "input_text" gives content [{input_text, a}, {input_text, b}].
Value text_message(std::string_view role, const std::vector<std::string>& texts,
                   const char* block_type) {
    Value content = Value::array();
    for (const auto& text : texts) content.push_back({{"type", block_type}, {"text", text}});
    return Value{{"type", "message"}, {"role", role}, {"content", std::move(content)}};
}

// Text parts become input_text and images become input_image. Any other part is passed to
// refuse_part, and index (the message's position) goes along for error reporting. For example, an
// image with mime "image/png" is sent as "data:image/png;base64," followed by its data.
Value user_message(const EncodeContext& context, const qarn::Message& message, std::size_t index) {
    Value content = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            content.push_back({{"type", "input_text"}, {"text", text->value}});
        } else if (const auto* image = std::get_if<qarn::Image>(&part)) {
            // The image is checked against the limits before its data is copied into the data URL.
            check_image(*image, context.limits, index);
            content.push_back({{"type", "input_image"},
                               {"image_url", "data:" + image->mime + ";base64," + *image->data},
                               {"detail", image_detail_word(context, image->detail, index)}});
        } else {
            refuse_part(context, part, "user", index);
        }
    }
    return Value{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}};
}

// Only the id, the summary texts and the encrypted content are written. The part's content texts
// and status are not sent back.
Value reasoning_item(const qarn::Reasoning& reasoning) {
    Value summary = Value::array();
    for (const auto& text : reasoning.summary) {
        summary.push_back({{"type", "summary_text"}, {"text", text}});
    }
    Value item{{"type", "reasoning"}, {"id", reasoning.id}, {"summary", std::move(summary)}};
    if (reasoning.encrypted_content) item["encrypted_content"] = *reasoning.encrypted_content;
    return item;
}

// arguments is taken by value and moved into the item. The wire expects the arguments as a JSON
// text, not as an object.
Value function_call(const std::string& call_id, const std::string& name, std::string arguments) {
    return Value{{"type", "function_call"},
                 {"call_id", call_id},
                 {"name", name},
                 {"arguments", std::move(arguments)}};
}

// An Opaque part is sent back only when it carries an item of this family: its wire metadata is
// an object whose type is the part's wire type.
bool carries_item(const qarn::Opaque& opaque) {
    // All three conditions must hold. An Opaque with an empty wire type is never sent, even when
    // its metadata object also has an empty or missing "type", because the final check rejects an
    // empty wire_type.
    return opaque.wire_metadata && opaque.wire_metadata->root().is_object() &&
           opaque.wire_metadata->root().value("type", std::string()) == opaque.wire_type &&
           !opaque.wire_type.empty();
}

// What the assistant said, as output items in its order: the items the family sent when the
// message replays them unchanged (qarn::replay_items), else items made from its parts, where
// consecutive texts and refusals make one message item.
void add_assistant_items(const EncodeContext& context, const qarn::Message& message,
                         std::size_t index, Value& items) {
    // When the message carries this family's own output list as native replay, those items go out
    // exactly as received and its parts are ignored.
    const Value* replayed =
        qarn::replay_items(message, qarn::NativeContext::Family::OpenAiResponses);
    if (replayed && replayed->is_array()) {
        for (const auto& item : *replayed) items.push_back(item);
        return;
    }
    Value content = Value::array();
    // flush closes the current assistant message item. content is reset after the move so it is a
    // fresh empty array for the next run. For example, Text, Text, ToolCall, Refusal gives a
    // message with two output_text blocks, a function_call, then a message with one refusal.
    const auto flush = [&] {
        if (content.empty()) return;
        items.push_back(
            {{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}});
        content = Value::array();
    };
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            content.push_back({{"type", "output_text"}, {"text", text->value}});
            continue;
        }
        if (const auto* refusal = std::get_if<qarn::Refusal>(&part)) {
            content.push_back({{"type", "refusal"}, {"refusal", refusal->text}});
            continue;
        }
        // Any non-text part ends the current message item first, so items keep the order of the
        // parts.
        flush();
        if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            if (call->kind != qarn::ToolCallKind::ClientExecuted)
                refuse_part(context, part, "assistant", index);
            items.push_back(function_call(call->id, call->name, tool_input_text(*call)));
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            // An invalid tool call goes back with its raw fragment as the arguments, so the
            // provider sees exactly what it produced earlier.
            items.push_back(function_call(invalid->id, invalid->name, invalid->raw_fragment));
        } else if (const auto* reasoning = std::get_if<qarn::Reasoning>(&part)) {
            // A Reasoning part without an id is not this family's own reasoning and is dropped.
            if (!reasoning->id.empty()) items.push_back(reasoning_item(*reasoning));
        } else if (const auto* opaque = std::get_if<qarn::Opaque>(&part);
                   opaque && carries_item(*opaque)) {
            items.push_back(opaque->wire_metadata->root());
        } else if (!is_private_reasoning(part)) {
            refuse_part(context, part, "assistant", index);
        }
    }
    // This final flush sends texts and refusals that come after the last non-text part.
    flush();
}

// Every part of a tool message should be a ToolResult. Each result becomes a function_call_output
// whose call_id is the tool_use_id, pairing it with the function_call item of the same call_id.
void add_tool_outputs(const EncodeContext& context, const qarn::Message& message, std::size_t index,
                      Value& items) {
    for (const auto& part : message.parts) {
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        if (!result) refuse_part(context, part, "tool", index);
        items.push_back({{"type", "function_call_output"},
                         {"call_id", result->tool_use_id},
                         {"output", result->content}});
    }
}

// The earlier response's messages, when the request replays them, then its own.
RequestMessages conversation(const ProviderRequest& request) {
    // The replayed history comes first, so the earlier response's messages precede this request's
    // own.
    RequestMessages messages(request.controls.previous_response_history);
    messages.append(provider_request_messages(request));
    return messages;
}

void add_input_items(const EncodeContext& context, const qarn::Message& message, std::size_t index,
                     Value& items) {
    // System and developer messages become text messages built from instruction_texts. User
    // messages become one message item each. Assistant and tool messages can produce several
    // items.
    switch (message.role) {
        case qarn::Role::System:
            items.push_back(
                text_message("system", instruction_texts(context, message, index), "input_text"));
            break;
        case qarn::Role::Developer:
            items.push_back(text_message("developer", instruction_texts(context, message, index),
                                         "input_text"));
            break;
        case qarn::Role::User:
            items.push_back(user_message(context, message, index));
            break;
        case qarn::Role::Assistant:
            add_assistant_items(context, message, index, items);
            break;
        case qarn::Role::Tool:
            add_tool_outputs(context, message, index, items);
            break;
    }
}

// The members of the input list.
std::string input_items_text(const ProviderRequest& request, const EncodeContext& context) {
    // The shape check runs on the combined conversation, replayed history included, before the
    // empty check.
    const RequestMessages messages = conversation(request);
    check_request_shape(messages, request.tools.size(), context.limits);
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    // wire_list_text renders the input list from the messages, calling add_input_items for each
    // message with its index.
    return wire_list_text(
        Value::array(), messages, context,
        [&context](const qarn::Message& message, std::size_t index, Value& items) {
            add_input_items(context, message, index, items);
        });
}

// Tools are sent as function definitions. The description and parameters are written only when
// present, and strict only when strict_tools gives a value.
void add_tools(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    if (!request.tools.empty()) {
        const auto strict = strict_tools(context);
        Value tools = Value::array();
        for (const ChatTool& tool : request.tools) {
            Value function{{"type", "function"}, {"name", tool.name}};
            if (!tool.description.empty()) function["description"] = tool.description;
            if (!tool.parameters.is_null()) function["parameters"] = Value(tool.parameters);
            if (strict) function["strict"] = *strict;
            tools.push_back(std::move(function));
        }
        body["tools"] = std::move(tools);
    }
    // A required tool forces tool_choice to that function, after check_required_tool has validated
    // the name against the request.
    if (const auto& required = request.controls.required_tool) {
        check_required_tool(request, *required);
        body["tool_choice"] = {{"type", "function"}, {"name", *required}};
    }
    // parallel_tool_calls and max_tool_calls are written only when the request sets them, so the
    // provider's defaults apply otherwise.
    if (request.controls.parallel_tool_calls) {
        body["parallel_tool_calls"] = *request.controls.parallel_tool_calls;
    }
    if (request.controls.max_tool_calls) body["max_tool_calls"] = *request.controls.max_tool_calls;
}

// The reasoning block: the request's effort and summary, filled from the policy's defaults
// when the request asks for reasoning at all.
void add_reasoning(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    // Policy defaults fill in effort and summary only when reasoning_defaults_apply agrees, which
    // depends on whether the request asked for either. Each chosen value is then checked against
    // the family's allowed list.
    const auto& controls = request.controls;
    const bool asked = controls.reasoning_effort || controls.reasoning_summary;
    const bool defaults = reasoning_defaults_apply(asked, context);
    Value reasoning = Value::object();
    if (const auto effort =
            checked_choice(chosen_if(defaults, controls.reasoning_effort,
                                     &qarn::descriptor::RequestDefaults::reasoning_effort, context),
                           context.family.reasoning_efforts, "reasoning_effort", context)) {
        reasoning["effort"] = *effort;
    }
    if (const auto summary = checked_choice(
            chosen_if(defaults, controls.reasoning_summary,
                      &qarn::descriptor::RequestDefaults::reasoning_summary, context),
            context.family.reasoning_summaries, "reasoning_summary", context)) {
        reasoning["summary"] = *summary;
    }
    // An empty reasoning object is left out of the body entirely.
    if (!reasoning.empty()) body["reasoning"] = std::move(reasoning);
}

// High breaks out to the final return, so any value not matched by a case also yields "high".
const char* verbosity_word(qarn::responses::Verbosity verbosity) {
    switch (verbosity) {
        case qarn::responses::Verbosity::Low:
            return "low";
        case qarn::responses::Verbosity::Medium:
            return "medium";
        case qarn::responses::Verbosity::High:
            break;
    }
    return "high";
}

// As in verbosity_word, the last enumerator and any unmatched value both reach the return after
// the switch.
const char* include_word(qarn::responses::Include include) {
    using qarn::responses::Include;
    switch (include) {
        case Include::ReasoningEncryptedContent:
            return "reasoning.encrypted_content";
        case Include::WebSearchSources:
            return "web_search_call.action.sources";
        case Include::FileSearchResults:
            return "file_search_call.results";
        case Include::MessageOutputTextLogprobs:
            return "message.output_text.logprobs";
        case Include::ComputerCallOutputImageUrl:
            return "computer_call_output.output.image_url";
        case Include::CodeInterpreterCallOutputs:
            break;
    }
    return "code_interpreter_call.outputs";
}

// The text block: verbosity and the structured output format.
void add_text(const ProviderControls& controls, Value& body) {
    Value text = Value::object();
    if (controls.verbosity) text["verbosity"] = verbosity_word(*controls.verbosity);
    if (const auto& format = controls.response_format) {
        const Value* schema = response_schema(*format, /*needs_name=*/true);
        if (!schema) {
            text["format"] = {{"type", "json_object"}};
        } else {
            Value wire{{"type", "json_schema"}, {"name", format->name}};
            if (!format->description.empty()) wire["description"] = format->description;
            wire["schema"] = *schema;
            if (format->strict) wire["strict"] = *format->strict;
            text["format"] = std::move(wire);
        }
    }
    // Like reasoning, the text block is omitted when neither verbosity nor a format was set.
    if (!text.empty()) body["text"] = std::move(text);
}

// A request can continue an earlier response by its id or by replaying its messages, but not both.
// The request's store setting overrides the policy default, and store is omitted when neither is
// set.
void add_continuation(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    const auto& controls = request.controls;
    if (controls.previous_response_id && !controls.previous_response_history.empty()) {
        refuse(ErrorKind::InvalidRequest,
               "A request continues an earlier response either by its id or by its messages, "
               "not both");
    }
    if (controls.previous_response_id)
        body["previous_response_id"] = *controls.previous_response_id;
    const auto store = controls.store ? controls.store : context.defaults.responses_store;
    if (store) body["store"] = *store;
    if (controls.truncation) {
        body["truncation"] =
            *controls.truncation == qarn::responses::Truncation::Auto ? "auto" : "disabled";
    }
    if (controls.responses_include) {
        Value include = Value::array();
        // Each requested include maps to its wire path, in the request's order.
        for (const auto item : *controls.responses_include) include.push_back(include_word(item));
        body["include"] = std::move(include);
    }
}

}  // namespace

// The path is the same for every request.
std::string OpenAiResponsesCodec::path(const ProviderRequest&) const { return "/responses"; }

// Unsupported controls and a missing model are refused before any body is built. The input items
// are rendered early, so message errors surface before the other fields.
std::string OpenAiResponsesCodec::encode(const ProviderRequest& request,
                                         const EncodeContext& context) const {
    const auto& controls = request.controls;
    const auto& bindings = context.family.bindings;
    refuse_controls_without_a_field(controls, context);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");

    Value body = Value::object();
    body[bindings.model] = request.model;
    if (!controls.system.empty()) body["instructions"] = controls.system;
    const std::string items = input_items_text(request, context);
    // The null placeholder reserves the messages member. dumped_with_list substitutes the
    // prerendered items text for it when the body is written out.
    body[bindings.messages] = nullptr;  // written from `items` by dumped_with_list
    add_tools(request, context, body);
    if (const auto limit = chosen_output_limit(request, context)) {
        body[bindings.max_output_tokens] = *limit;
    }
    if (const auto temperature = chosen_temperature(request, context)) {
        body["temperature"] = *temperature;
    }
    if (const auto top_p = chosen_top_p(request, context)) body["top_p"] = *top_p;
    add_reasoning(request, context, body);
    add_text(controls, body);
    if (const auto tier =
            checked_choice(chosen(controls.service_tier,
                                  &qarn::descriptor::RequestDefaults::service_tier, context),
                           context.family.service_tiers, "service_tier", context)) {
        body["service_tier"] = *tier;
    }
    add_continuation(request, context, body);
    add_routing_choices(request, context, body);
    // The stream flag is set only in stream mode and left absent otherwise.
    if (request.mode == ProviderMode::Stream) body[bindings.stream] = true;
    // The whole body is held to the limit on request bytes when dumped.
    return dumped_with_list(body, bindings.messages, items, context.limits.request_bytes);
}

}  // namespace brindlax::llm
