// The request body of the interactions family.
//
// The conversation goes out as input turns of the roles "user" and "model", each a list of
// typed content; instructions travel in system_instruction, ahead of it, and function results
// are user turns that name the function they answer. Thoughts of earlier turns go back with
// their summaries and signatures; other families' private reasoning is left out, or refused
// when the request keeps to the family's own history (gemini_history_mode NativeOnly).

#include <string>
#include <utility>
#include <variant>

#include "brindlax/provider_request.hpp"
#include "google_generate_codec.hpp"
#include "google_interactions_codec.hpp"
#include "request_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

// Every text travels as a typed content object, in user turns, model turns and thought summaries
// alike.
Value text_content(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

// A user turn takes only text and images. Each image is checked against the limits and for a
// detail setting, then sent inline as its data and mime type. Every other kind of part goes to
// refuse_part, with the message index for the error.
Value user_content(const EncodeContext& context, const qarn::Message& message, std::size_t index) {
    Value content = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            content.push_back(text_content(text->value));
        } else if (const auto* image = std::get_if<qarn::Image>(&part)) {
            check_image(*image, context.limits, index);
            check_no_image_detail(context, *image, index);
            content.push_back(
                {{"type", "image"}, {"data", *image->data}, {"mime_type", image->mime}});
        } else {
            refuse_part(context, part, "user", index);
        }
    }
    return content;
}

// The signature key appears only when the thought has one, and the summary key only when there is
// at least one summary text. A thought with neither goes out as just {"type": "thought"}.
Value thought_content(const qarn::Thought& thought) {
    Value content{{"type", "thought"}};
    if (thought.signature) content["signature"] = *thought.signature;
    Value summary = Value::array();
    for (const auto& text : thought.summary) summary.push_back(text_content(text));
    if (!summary.empty()) content["summary"] = std::move(summary);
    return content;
}

// Arguments are moved in as a JSON value, not a string, because the family takes them as an
// object.
Value function_call(const std::string& id, const std::string& name, Value arguments) {
    return Value{
        {"type", "function_call"}, {"id", id}, {"name", name}, {"arguments", std::move(arguments)}};
}

// What the model said: the outputs the family sent, when the message replays them unchanged
// (qarn::replay_items), else content made from its parts.
Value model_content(const EncodeContext& context, const ProviderRequest& request,
                    const qarn::Message& message, std::size_t index) {
    // The family's own outputs are replayed only when they form an array. Anything else falls
    // through, and the content is rebuilt from the message's parts.
    const Value* replayed =
        qarn::replay_items(message, qarn::NativeContext::Family::GoogleInteractions);
    if (replayed && replayed->is_array()) return *replayed;
    Value content = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            content.push_back(text_content(text->value));
        } else if (const auto* thought = std::get_if<qarn::Thought>(&part)) {
            content.push_back(thought_content(*thought));
        } else if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            // Only client-executed tool calls have a form here; any other kind is handed to
            // refuse_part.
            if (call->kind != qarn::ToolCallKind::ClientExecuted) {
                refuse_part(context, part, "assistant", index);
            }
            content.push_back(
                function_call(call->id, call->name, tool_input_object(context, *call, index)));
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            // The family takes only objects as arguments, so an empty one stands in for what
            // could not be read; the function result tells the model what went wrong.
            content.push_back(function_call(invalid->id, invalid->name, Value::object()));
        } else if (is_private_reasoning(part)) {
            // Private reasoning adds no content. check_gemini_history is given the request's
            // controls to judge whether it is allowed to go missing.
            check_gemini_history(context, request.controls, part, index);
        } else {
            refuse_part(context, part, "assistant", index);
        }
    }
    return content;
}

// A tool message becomes a user turn of function results. Each part is expected to be a
// ToolResult, and the function's name is looked up through answered_tool_name from the earlier
// messages by the result's tool_use_id. is_error is written only when it is true.
Value function_results(const EncodeContext& context, const RequestMessages& messages,
                       std::size_t index) {
    Value content = Value::array();
    for (const auto& part : messages[index].parts) {
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        if (!result) refuse_part(context, part, "tool", index);
        Value wire{{"type", "function_result"},
                   {"call_id", result->tool_use_id},
                   {"name", answered_tool_name(context, messages, index, result->tool_use_id)},
                   {"result", result->content}};
        if (result->is_error) wire["is_error"] = true;
        content.push_back(std::move(wire));
    }
    return content;
}

// Holds what conversation builds: the joined instructions for system_instruction and the array of
// input turns.
struct Conversation {
    std::string system;
    Value turns = Value::array();
};

// Joins instructions with a blank line between them. For example, "Be brief" and then "Use metric"
// give "Be brief\n\nUse metric"; the first text gets no separator.
void add_instruction(std::string& system, const std::string& text) {
    if (!system.empty()) system += "\n\n";
    system += text;
}

// Walks the messages in order. The request's own system text comes first, then each system or
// developer message's texts are appended to it. check_instructions_lead is told whether any turn
// came before, so instructions after the conversation has begun can be checked. User and tool
// messages become "user" turns and assistant messages become "model" turns, each through add_turn
// with the "content" key. An empty message list is refused.
Conversation conversation(const ProviderRequest& request, const EncodeContext& context) {
    const auto& messages = provider_request_messages(request);
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    Conversation wire;
    wire.system = request.controls.system;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const qarn::Message& message = messages[index];
        switch (message.role) {
            case qarn::Role::System:
            case qarn::Role::Developer:
                check_instructions_lead(context, !wire.turns.empty(), index);
                for (const auto& text : instruction_texts(context, message, index)) {
                    add_instruction(wire.system, text);
                }
                break;
            case qarn::Role::User:
                add_turn(wire.turns, "user", "content", user_content(context, message, index));
                break;
            case qarn::Role::Assistant:
                add_turn(wire.turns, "model", "content",
                         model_content(context, request, message, index));
                break;
            case qarn::Role::Tool:
                add_turn(wire.turns, "user", "content", function_results(context, messages, index));
                break;
        }
    }
    return wire;
}

// Auto, Any and None_ have their own words. Validated, and any value the switch does not name, end
// at "validated".
const char* tool_choice_word(qarn::gemini::ToolChoiceMode mode) {
    switch (mode) {
        case qarn::gemini::ToolChoiceMode::Auto:
            return "auto";
        case qarn::gemini::ToolChoiceMode::Any:
            return "any";
        case qarn::gemini::ToolChoiceMode::None_:
            return "none";
        case qarn::gemini::ToolChoiceMode::Validated:
            break;
    }
    return "validated";
}

// The tool choice: a mode, or a mode limited to some functions.
std::optional<Value> tool_choice(const ProviderRequest& request) {
    const auto& controls = request.controls;
    // required_tool and gemini_tool_choice are exclusive. A required tool becomes allowed_tools
    // with mode "any" and that one tool. A gemini choice without function names becomes a bare
    // mode word. One with names checks each name against the request and limits that mode to them.
    // Neither gives no tool_choice at all.
    if (controls.required_tool && controls.gemini_tool_choice) {
        refuse(ErrorKind::InvalidRequest,
               "A request names its tool choice by required_tool or gemini_tool_choice, not both");
    }
    if (const auto& required = controls.required_tool) {
        check_required_tool(request, *required);
        return Value{{"allowed_tools", {{"mode", "any"}, {"tools", {*required}}}}};
    }
    const auto& choice = controls.gemini_tool_choice;
    if (!choice) return std::nullopt;
    if (choice->allowed_function_names.empty()) return Value(tool_choice_word(choice->mode));
    for (const auto& name : choice->allowed_function_names) check_required_tool(request, name);
    return Value{
        {"allowed_tools",
         {{"mode", tool_choice_word(choice->mode)}, {"tools", choice->allowed_function_names}}}};
}

// Gathers the generation settings. The key for the output limit comes from the family's bindings.
// reasoning_defaults_apply is told whether the request asked for any reasoning setting, and its
// answer decides whether the descriptor's defaults fill the thinking level and summaries.
// Summaries go out as "auto" when on and "none" when off. An empty result leaves generation_config
// out of the body.
Value generation_config(const ProviderRequest& request, const EncodeContext& context) {
    const auto& controls = request.controls;
    Value generation = Value::object();
    if (const auto limit = chosen_output_limit(request, context)) {
        generation[context.family.bindings.max_output_tokens] = *limit;
    }
    if (const auto temperature = chosen_temperature(request, context)) {
        generation["temperature"] = *temperature;
    }
    if (const auto top_p = chosen_top_p(request, context)) generation["top_p"] = *top_p;
    const bool asked =
        controls.thinking_level || controls.gemini_thinking_level || controls.thinking_summaries;
    const bool defaults = reasoning_defaults_apply(asked, context);
    if (const auto level = gemini_thinking_level(controls, defaults, context)) {
        generation["thinking_level"] = *level;
    }
    if (const auto summaries =
            chosen_if(defaults, controls.thinking_summaries,
                      &qarn::descriptor::RequestDefaults::thinking_summaries, context)) {
        generation["thinking_summaries"] = *summaries ? "auto" : "none";
    }
    if (auto choice = tool_choice(request)) generation["tool_choice"] = std::move(*choice);
    return generation;
}

void add_tools(const ProviderRequest& request, Value& body) {
    // No tools means no tools key. Each tool becomes a function entry, and its description and
    // parameters are added only when they are set.
    if (request.tools.empty()) return;
    Value tools = Value::array();
    for (const ChatTool& tool : request.tools) {
        Value function{{"type", "function"}, {"name", tool.name}};
        if (!tool.description.empty()) function["description"] = tool.description;
        if (!tool.parameters.is_null()) function["parameters"] = Value(tool.parameters);
        tools.push_back(std::move(function));
    }
    body["tools"] = std::move(tools);
}

}  // namespace

// The path is the same for every request; the model travels in the body instead.
std::string GoogleInteractionsCodec::path(const ProviderRequest&) const { return "/interactions"; }

std::string GoogleInteractionsCodec::encode(const ProviderRequest& request,
                                            const EncodeContext& context) const {
    // Requires the request's controls, shape and model to pass their checks before anything is
    // built, so a refused request never gets a body. The keys for the model, the messages and the
    // stream flag come from the family's bindings.
    const auto& controls = request.controls;
    const auto& bindings = context.family.bindings;
    refuse_controls_without_a_field(controls, context);
    check_request_shape(request, context.limits);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");

    // Building the conversation can refuse parts or history, so this happens before any of the
    // body is assembled.
    Conversation wire = conversation(request, context);
    Value body = Value::object();
    body[bindings.model] = request.model;
    if (!wire.system.empty()) body["system_instruction"] = wire.system;
    body[bindings.messages] = std::move(wire.turns);
    add_tools(request, body);
    if (Value generation = generation_config(request, context); !generation.empty()) {
        body["generation_config"] = std::move(generation);
    }
    // A response format always sets a JSON mime type, and a schema is added only when
    // response_schema finds one, without requiring it to have a name.
    if (const auto& format = controls.response_format) {
        body["response_mime_type"] = "application/json";
        if (const Value* schema = response_schema(*format, /*needs_name=*/false)) {
            body["response_format"] = *schema;
        }
    }
    // The request's previous_response_id goes out under this family's name for it,
    // previous_interaction_id.
    if (controls.previous_response_id) {
        body["previous_interaction_id"] = *controls.previous_response_id;
    }
    if (controls.store) body["store"] = *controls.store;
    // The tier is the request's own or the descriptor's default, and checked_choice holds it
    // against the family's service tiers before it is written.
    if (const auto tier =
            checked_choice(chosen(controls.service_tier,
                                  &qarn::descriptor::RequestDefaults::service_tier, context),
                           context.family.service_tiers, "service_tier", context)) {
        body["service_tier"] = *tier;
    }
    // The stream flag is set only for streamed requests, and the dumped body is held to the
    // request_bytes limit.
    if (request.mode == ProviderMode::Stream) body[bindings.stream] = true;
    return dumped(body, context.limits.request_bytes);
}

}  // namespace brindlax::llm
