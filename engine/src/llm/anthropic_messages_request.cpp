// The request body of the messages family.
//
// Instructions travel in "system", ahead of the conversation; system and developer messages are
// taken only there. Tool results are user turns of tool_result blocks, and turns of one role in
// a row are merged into one. Signed thinking and redacted thinking of earlier turns go back as
// they came, since the family checks them; unsigned thinking and other families' reasoning are
// left out. The output limit is required: the policy's default fills it when the request sets
// none.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "anthropic_messages_codec.hpp"
#include "brindlax/provider_request.hpp"
#include "request_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

Value text_block(const std::string& text) { return Value{{"type", "text"}, {"text", text}}; }

// Builds the user's content blocks. Images are checked against the limits, must carry no detail
// setting, and travel as inline base64 with their MIME type. Any other part is refused.
Value user_blocks(const EncodeContext& context, const qarn::Message& message, std::size_t index) {
    Value blocks = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            blocks.push_back(text_block(text->value));
        } else if (const auto* image = std::get_if<qarn::Image>(&part)) {
            check_image(*image, context.limits, index);
            check_no_image_detail(context, *image, index);
            blocks.push_back(
                {{"type", "image"},
                 {"source",
                  {{"type", "base64"}, {"media_type", image->mime}, {"data", *image->data}}}});
        } else {
            refuse_part(context, part, "user", index);
        }
    }
    return blocks;
}

Value tool_use(const char* type, const std::string& id, const std::string& name, Value input) {
    return Value{{"type", type}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}

// What the assistant said: the content blocks the family sent, when the message replays them
// unchanged (qarn::replay_items), else blocks made from its parts.
Value assistant_blocks(const EncodeContext& context, const qarn::Message& message,
                       std::size_t index) {
    // A replayed value is used only when it is an array. Anything else falls back to building
    // blocks from the parts.
    const Value* replayed =
        qarn::replay_items(message, qarn::NativeContext::Family::AnthropicMessages);
    if (replayed && replayed->is_array()) return *replayed;
    Value blocks = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            blocks.push_back(text_block(text->value));
        } else if (const auto* thinking = std::get_if<qarn::Thinking>(&part)) {
            if (thinking->signature) {
                blocks.push_back({{"type", "thinking"},
                                  {"thinking", thinking->text},
                                  {"signature", *thinking->signature}});
            }
        } else if (const auto* redacted = std::get_if<qarn::RedactedThinking>(&part)) {
            blocks.push_back({{"type", "redacted_thinking"}, {"data", redacted->data}});
        } else if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            const Value input = tool_input_object(context, *call, index);
            // Only client-executed and server-executed calls have a wire type. A call of any other
            // kind is refused.
            if (call->kind == qarn::ToolCallKind::ClientExecuted) {
                blocks.push_back(tool_use("tool_use", call->id, call->name, input));
            } else if (call->kind == qarn::ToolCallKind::ServerExecuted) {
                blocks.push_back(tool_use("server_tool_use", call->id, call->name, input));
            } else {
                refuse_part(context, part, "assistant", index);
            }
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            // The family takes only objects as input, so an empty one stands in for what could
            // not be read; the tool result the host sends tells the model what went wrong.
            blocks.push_back(tool_use("tool_use", invalid->id, invalid->name, Value::object()));
        } else if (const auto* result = std::get_if<qarn::ServerToolResult>(&part)) {
            // A server tool result keeps its own wire type, so only types that end in
            // "_tool_result" are written back.
            if (!is_anthropic_server_tool_result(result->wire_type)) {
                refuse_part(context, part, "assistant", index);
            }
            blocks.push_back({{"type", result->wire_type},
                              {"tool_use_id", result->tool_use_id},
                              {"content", result->content ? result->content->root() : Value()}});
        } else if (!is_private_reasoning(part)) {
            refuse_part(context, part, "assistant", index);
        }
    }
    return blocks;
}

Value tool_result_blocks(const EncodeContext& context, const qarn::Message& message,
                         std::size_t index) {
    Value blocks = Value::array();
    for (const auto& part : message.parts) {
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        // A tool message may hold only tool results, and any other part is refused.
        if (!result) refuse_part(context, part, "tool", index);
        Value block{{"type", "tool_result"},
                    {"tool_use_id", result->tool_use_id},
                    {"content", result->content}};
        // is_error is written only when true, so successful results carry no such member.
        if (result->is_error) block["is_error"] = true;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

// The two arrays the conversation becomes: system text blocks, and the turns.
struct Conversation {
    Value system = Value::array();
    Value messages = Value::array();
};

Conversation conversation(const ProviderRequest& request, const EncodeContext& context) {
    const auto& messages = provider_request_messages(request);
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    Conversation wire;
    // The request's own system text comes first, ahead of any system or developer messages.
    if (!request.controls.system.empty())
        wire.system.push_back(text_block(request.controls.system));
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const qarn::Message& message = messages[index];
        switch (message.role) {
            case qarn::Role::System:
            case qarn::Role::Developer:
                // Instructions go into "system" wherever they sit. check_instructions_lead is told
                // whether a turn already came before them.
                check_instructions_lead(context, !wire.messages.empty(), index);
                for (const auto& text : instruction_texts(context, message, index)) {
                    wire.system.push_back(text_block(text));
                }
                break;
            case qarn::Role::User:
                add_turn(wire.messages, "user", "content", user_blocks(context, message, index));
                break;
            case qarn::Role::Assistant:
                add_turn(wire.messages, "assistant", "content",
                         assistant_blocks(context, message, index));
                break;
            case qarn::Role::Tool:
                add_turn(wire.messages, "user", "content",
                         tool_result_blocks(context, message, index));
                break;
        }
    }
    return wire;
}

// Marks the whole prompt for caching: the cache breakpoint goes on its last block that can
// carry one (thinking blocks cannot).
void add_cache_control(const qarn::messages::CacheControl& cache, Conversation& wire) {
    Value marker{{"type", "ephemeral"}};
    // With no ttl set, the marker carries none. OneHour becomes "1h", and any other ttl becomes
    // "5m".
    if (cache.ttl) marker["ttl"] = *cache.ttl == qarn::messages::CacheTtl::OneHour ? "1h" : "5m";
    // The loop walks turns and blocks from the end, so the marker lands on the last block that can
    // take it. It is moved in and the function returns at once, so exactly one block is marked.
    for (auto message = wire.messages.rbegin(); message != wire.messages.rend(); ++message) {
        auto& blocks = (*message)["content"];
        for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
            const std::string type = block->value("type", std::string());
            if (type == "thinking" || type == "redacted_thinking") continue;
            (*block)["cache_control"] = std::move(marker);
            return;
        }
    }
    // If every turn holds only thinking blocks, or there are no turns, the last system block takes
    // the marker. If there is no system block either, the request is refused.
    if (!wire.system.empty()) {
        wire.system.back()["cache_control"] = std::move(marker);
        return;
    }
    refuse(ErrorKind::InvalidRequest, "The request has nothing that cache_control could mark");
}

// A null wire leaves "thinking" out of the body. on then stays false.
struct ThinkingChoice {
    Value wire;       // the "thinking" member, or null
    bool on = false;  // the model thinks: sampling is restricted
};

ThinkingChoice thinking_choice(const ProviderRequest& request, const EncodeContext& context,
                               std::uint64_t max_tokens) {
    using qarn::messages::ThinkingMode;
    const auto& controls = request.controls;
    const auto& mode = controls.thinking_mode;
    // Disabled and adaptive thinking take no budget, and a budget given with either is refused
    // rather than ignored.
    if (mode == ThinkingMode::Disabled || mode == ThinkingMode::Adaptive) {
        if (controls.thinking_budget) {
            refuse(ErrorKind::InvalidRequest,
                   std::string("thinking_budget is for manual thinking, not ") +
                       (mode == ThinkingMode::Adaptive ? "adaptive" : "disabled") + " thinking");
        }
        // Disabled thinking is written out as {"type":"disabled"}, whereas an unset mode writes
        // nothing. Adaptive thinking restricts sampling.
        if (mode == ThinkingMode::Disabled) return {Value{{"type", "disabled"}}, false};
        return {Value{{"type", "adaptive"}}, true};
    }
    // The request counts as asking for thinking when it sets a mode or a budget. That decides,
    // with the context, whether the policy's default budget applies.
    const bool asked = mode.has_value() || controls.thinking_budget.has_value();
    const auto budget =
        chosen_if(reasoning_defaults_apply(asked, context), controls.thinking_budget,
                  &qarn::descriptor::RequestDefaults::thinking_budget, context);
    // With no budget, an explicit manual mode is refused. With no mode at all, no thinking member
    // is sent and sampling stays free.
    if (!budget) {
        if (mode) refuse(ErrorKind::InvalidRequest, "Manual thinking needs a thinking_budget");
        return {};
    }
    if (*budget < context.family.thinking_minimum) {
        refuse(ErrorKind::InvalidRequest, "thinking_budget " + std::to_string(*budget) +
                                              " is below the minimum of " +
                                              std::to_string(context.family.thinking_minimum));
    }
    // With max_tokens 1024, a budget of 1024 is refused and 1023 passes. With no output limit, the
    // caller passes UINT64_MAX, so in practice only the minimum applies.
    if (*budget >= max_tokens) {
        refuse(ErrorKind::InvalidRequest, "thinking_budget " + std::to_string(*budget) +
                                              " must be below max_output_tokens (" +
                                              std::to_string(max_tokens) + ")");
    }
    return {Value{{"type", "enabled"}, {"budget_tokens", *budget}}, true};
}

// While the model thinks the family takes no temperature, and top_p only from its minimum.
void add_sampling(const ProviderRequest& request, const EncodeContext& context, bool thinking_on,
                  Value& body) {
    const auto& controls = request.controls;
    if (!thinking_on) {
        if (const auto temperature = chosen_temperature(request, context)) {
            body["temperature"] = *temperature;
        }
        if (const auto top_p = chosen_top_p(request, context)) body["top_p"] = *top_p;
        return;
    }
    // A temperature the request sets is refused. A default temperature is simply never looked up
    // on this path.
    if (controls.temperature) {
        refuse(ErrorKind::InvalidRequest,
               context.family.family + " takes no temperature while the model thinks");
    }
    const auto top_p = chosen_top_p(request, context);
    const double minimum = context.family.thinking_top_p_minimum;
    // Only a top_p the request sets explicitly is refused for being below the minimum. With a
    // minimum of 0.95, a default of 0.9 is silently left out instead.
    if (controls.top_p && *controls.top_p < minimum) {
        refuse(ErrorKind::InvalidRequest, "top_p " + number_text(*controls.top_p) + " is below " +
                                              number_text(minimum) +
                                              ", the least the model takes while it thinks");
    }
    if (top_p && *top_p >= minimum) body["top_p"] = *top_p;
}

const char* tool_choice_type(qarn::messages::ToolChoiceMode mode) {
    switch (mode) {
        case qarn::messages::ToolChoiceMode::Auto:
            return "auto";
        case qarn::messages::ToolChoiceMode::Any:
            return "any";
        case qarn::messages::ToolChoiceMode::None_:
            return "none";
        case qarn::messages::ToolChoiceMode::Tool:
            break;
    }
    // Tool mode, and any value the switch does not list, gives "tool".
    return "tool";
}

void add_tool_choice(const ProviderRequest& request, Value& body) {
    const auto& controls = request.controls;
    // Naming the choice both ways at once is refused, rather than letting one win.
    if (controls.required_tool && controls.messages_tool_choice) {
        refuse(ErrorKind::InvalidRequest,
               "A request names its tool choice by required_tool or messages_tool_choice, not "
               "both");
    }
    Value choice;
    if (const auto& required = controls.required_tool) {
        check_required_tool(request, *required);
        choice = {{"type", "tool"}, {"name", *required}};
    } else if (const auto& typed = controls.messages_tool_choice) {
        choice = {{"type", tool_choice_type(typed->mode)}};
        if (typed->mode == qarn::messages::ToolChoiceMode::Tool) {
            check_required_tool(request, typed->name);
            choice["name"] = typed->name;
        }
        if (typed->disable_parallel_tool_use) {
            // Equal values contradict each other: parallel_tool_calls true with
            // disable_parallel_tool_use true is refused, while false with true agrees.
            if (controls.parallel_tool_calls &&
                *controls.parallel_tool_calls == *typed->disable_parallel_tool_use) {
                refuse(ErrorKind::InvalidRequest,
                       "parallel_tool_calls and messages_tool_choice.disable_parallel_tool_use "
                       "disagree");
            }
            choice["disable_parallel_tool_use"] = *typed->disable_parallel_tool_use;
        }
    }
    // parallel_tool_calls false needs a tool_choice to carry the flag. With no choice set, one is
    // made: {"type":"auto","disable_parallel_tool_use":true}.
    if (controls.parallel_tool_calls && !*controls.parallel_tool_calls &&
        !choice.contains("disable_parallel_tool_use")) {
        if (choice.is_null()) choice = {{"type", "auto"}};
        choice["disable_parallel_tool_use"] = true;
    }
    // When neither control is set, no tool_choice member is sent.
    if (!choice.is_null()) body["tool_choice"] = std::move(choice);
}

void add_tools(const ProviderRequest& request, const EncodeContext& context, Value& body) {
    if (!request.tools.empty()) {
        const auto strict = strict_tools(context);
        Value tools = Value::array();
        for (const ChatTool& tool : request.tools) {
            Value wire{{"name", tool.name}};
            if (!tool.description.empty()) wire["description"] = tool.description;
            // input_schema is always sent. A tool without parameters gets the bare object schema.
            wire["input_schema"] =
                tool.parameters.is_null() ? Value{{"type", "object"}} : Value(tool.parameters);
            // "strict" is written only when strict_tools gives a value, and then on every tool
            // alike.
            if (strict) wire["strict"] = *strict;
            tools.push_back(std::move(wire));
        }
        body["tools"] = std::move(tools);
    }
    // This runs even with no tools, so a tool choice or parallel flag is still checked and
    // written.
    add_tool_choice(request, body);
}

const char* effort_word(qarn::messages::OutputEffort effort) {
    switch (effort) {
        case qarn::messages::OutputEffort::Low:
            return "low";
        case qarn::messages::OutputEffort::Medium:
            return "medium";
        case qarn::messages::OutputEffort::High:
            return "high";
        case qarn::messages::OutputEffort::Max:
            break;
    }
    // Max, and any value the switch does not list, gives "max".
    return "max";
}

// The output settings: the effort, and a JSON schema the answer must follow. The family has no
// mode for any JSON object, so that format is refused.
Value output_config(const ProviderControls& controls) {
    Value output = Value::object();
    if (controls.output_effort) output["effort"] = effort_word(*controls.output_effort);
    if (const auto& format = controls.response_format) {
        // response_schema gives null for a format that is not a JSON schema; that format is
        // refused as unsupported.
        const Value* schema = response_schema(*format, /*needs_name=*/false);
        if (!schema) {
            refuse(ErrorKind::Unsupported,
                   "anthropic.messages takes a response format only as a JSON schema");
        }
        output["format"] = {{"type", "json_schema"}, {"schema", *schema}};
    }
    return output;
}

}  // namespace

// Every request uses the same path, whether streamed or collected.
std::string AnthropicMessagesCodec::path(const ProviderRequest&) const { return "/messages"; }

std::string AnthropicMessagesCodec::encode(const ProviderRequest& request,
                                           const EncodeContext& context) const {
    const auto& controls = request.controls;
    const auto& bindings = context.family.bindings;
    // Validation comes before any of the body is built: controls without a field, the request's
    // shape, the model, then the output limit.
    refuse_controls_without_a_field(controls, context);
    check_request_shape(request, context.limits);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");
    const auto max_tokens = chosen_output_limit(request, context);
    // A missing limit is refused only when the family requires one.
    if (!max_tokens && context.family.required_output_cap) {
        refuse(ErrorKind::InvalidRequest, context.family.family + " needs max_output_tokens");
    }

    Conversation wire = conversation(request, context);
    // Cache marking runs once the whole conversation is built, because it marks the last eligible
    // block across all turns.
    if (controls.cache_control) add_cache_control(*controls.cache_control, wire);
    Value body = Value::object();
    // The member names for model, output cap, messages and stream come from the family's bindings.
    // The other members have fixed names.
    body[bindings.model] = request.model;
    if (max_tokens) body[bindings.max_output_tokens] = *max_tokens;
    if (!wire.system.empty()) body["system"] = std::move(wire.system);
    body[bindings.messages] = std::move(wire.messages);
    add_tools(request, context, body);
    // Thinking is decided before sampling, because its on flag decides whether temperature and
    // top_p are allowed.
    const ThinkingChoice thought =
        thinking_choice(request, context, max_tokens.value_or(UINT64_MAX));
    if (!thought.wire.is_null()) body["thinking"] = thought.wire;
    add_sampling(request, context, thought.on, body);
    // output_config is sent only when it holds an effort or a format.
    if (Value output = output_config(controls); !output.empty()) {
        body["output_config"] = std::move(output);
    }
    // The service tier comes from the request or the policy default, checked against the family's
    // list of tiers, and is sent only when one results.
    if (const auto tier =
            checked_choice(chosen(controls.service_tier,
                                  &qarn::descriptor::RequestDefaults::service_tier, context),
                           context.family.service_tiers, "service_tier", context)) {
        body["service_tier"] = *tier;
    }
    add_routing_choices(request, context, body);
    // The stream flag is written only in stream mode, so collected requests carry no stream
    // member.
    if (request.mode == ProviderMode::Stream) body[bindings.stream] = true;
    // The finished body is serialised, bounded by the limit on request bytes.
    return dumped(body, context.limits.request_bytes);
}

}  // namespace brindlax::llm
