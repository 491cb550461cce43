// The request body of the generate-content family.
//
// The conversation goes out as contents of the roles "user" and "model"; instructions travel
// in systemInstruction, ahead of it, and function responses are user turns that name the
// function they answer. Thought summaries and thought signatures of earlier turns go back
// where they came from: a function call carries its signature, a signature that came on text
// goes back on that text. Other families' private reasoning is left out, or refused when the
// request keeps to this family's own history (gemini_history_mode NativeOnly).

#include <cctype>
#include <string>
#include <utility>
#include <variant>

#include "brindlax/provider_request.hpp"
#include "google_generate_codec.hpp"
#include "request_support.hpp"

namespace brindlax::llm {
namespace {

using Value = qarn::json::Value;
using qarn::ErrorKind;

// Only text and images go out in a user turn. Each image is checked against the limits and refused
// when it asks for a detail level. Any other part is refused with the role "user" and the
// message's index.
Value user_parts(const EncodeContext& context, const qarn::Message& message, std::size_t index) {
    Value parts = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            parts.push_back({{"text", text->value}});
        } else if (const auto* image = std::get_if<qarn::Image>(&part)) {
            check_image(*image, context.limits, index);
            check_no_image_detail(context, *image, index);
            parts.push_back({{"inlineData", {{"mimeType", image->mime}, {"data", *image->data}}}});
        } else {
            refuse_part(context, part, "user", index);
        }
    }
    return parts;
}

// The pieces are joined without a separator: {"a", "b"} gives "ab".
std::string joined(const std::vector<std::string>& texts) {
    std::string text;
    for (const auto& piece : texts) text += piece;
    return text;
}

Value function_call(const std::string& id, const std::string& name, Value args,
                    const qarn::SharedDocument& metadata) {
    Value part{{"functionCall", {{"id", id}, {"name", name}, {"args", std::move(args)}}}};
    // The signature comes back only from metadata that is an object holding thoughtSignature, the
    // shape google_function_call stores. A call made elsewhere goes out without one.
    if (metadata && metadata->root().is_object() && metadata->root().contains("thoughtSignature")) {
        part["thoughtSignature"] = metadata->root()["thoughtSignature"];
    }
    return part;
}

// A signature that came without a thought summary belonged to the text before it.
void add_thought(const qarn::Thought& thought, Value& parts) {
    // A summary-less Thought with no signature adds nothing. Otherwise its signature goes on the
    // previous part when that is plain text without a signature, so Text "hi" followed by
    // Thought{sig} becomes {"text": "hi", "thoughtSignature": sig}. When there is no such text, an
    // empty text part carries it.
    if (thought.summary.empty()) {
        if (!thought.signature) return;
        if (!parts.empty() && parts.back().contains("text") && !parts.back().contains("thought") &&
            !parts.back().contains("thoughtSignature")) {
            parts.back()["thoughtSignature"] = *thought.signature;
        } else {
            parts.push_back({{"text", ""}, {"thoughtSignature", *thought.signature}});
        }
        return;
    }
    // A thought with summaries goes out as one thought part whose text is all of them joined.
    Value part{{"text", joined(thought.summary)}, {"thought", true}};
    if (thought.signature) part["thoughtSignature"] = *thought.signature;
    parts.push_back(std::move(part));
}

// An Opaque part goes back only when it carries a part of this family: an object holding the
// member its wire type names ("executableCode", ...).
bool carries_part(const qarn::Opaque& opaque) {
    // add_parts makes an Opaque part of this kind, typed by its key and carrying the whole part.
    // One whose metadata lacks the member falls through and is refused.
    return opaque.wire_metadata && opaque.wire_metadata->root().is_object() &&
           !opaque.wire_type.empty() && opaque.wire_metadata->root().contains(opaque.wire_type);
}

// What the model said: the parts of the content the family sent, when the message replays them
// unchanged (qarn::replay_items), else parts made from its own.
Value model_parts(const EncodeContext& context, const ProviderRequest& request,
                  const qarn::Message& message, std::size_t index) {
    // When the family's own content can be replayed, its parts go back as they came and
    // message.parts is not read, so none of the checks below run.
    const Value* replayed =
        qarn::replay_items(message, qarn::NativeContext::Family::GoogleGenerate);
    if (replayed && replayed->is_object() && replayed->contains("parts") &&
        (*replayed)["parts"].is_array()) {
        return (*replayed)["parts"];
    }
    Value parts = Value::array();
    for (const auto& part : message.parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) {
            parts.push_back({{"text", text->value}});
        } else if (const auto* thought = std::get_if<qarn::Thought>(&part)) {
            add_thought(*thought, parts);
        } else if (const auto* call = std::get_if<qarn::ToolCall>(&part)) {
            // Only client-executed calls go back as function calls; any other kind is refused.
            if (call->kind != qarn::ToolCallKind::ClientExecuted) {
                refuse_part(context, part, "assistant", index);
            }
            parts.push_back(function_call(call->id, call->name,
                                          tool_input_object(context, *call, index),
                                          call->wire_metadata));
        } else if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part)) {
            // The family takes only objects as arguments, so an empty one stands in for what
            // could not be read; the function response tells the model what went wrong.
            parts.push_back(
                function_call(invalid->id, invalid->name, Value::object(), invalid->wire_metadata));
        } else if (const auto* opaque = std::get_if<qarn::Opaque>(&part);
                   opaque && carries_part(*opaque)) {
            parts.push_back(opaque->wire_metadata->root());
        } else if (is_private_reasoning(part)) {
            check_gemini_history(context, request.controls, part, index);
        } else {
            refuse_part(context, part, "assistant", index);
        }
    }
    return parts;
}

Value function_responses(const EncodeContext& context, const RequestMessages& messages,
                         std::size_t index) {
    Value parts = Value::array();
    for (const auto& part : messages[index].parts) {
        // Every part of a tool message must be a ToolResult; any other part is refused.
        const auto* result = std::get_if<qarn::ToolResult>(&part);
        if (!result) refuse_part(context, part, "tool", index);
        // A functionResponse must name the function it answers, so the name is looked up from the
        // result's tool_use_id through answered_tool_name.
        const std::string name = answered_tool_name(context, messages, index, result->tool_use_id);
        // The response holds one member, "error" for a failed result and "output" otherwise.
        parts.push_back(
            {{"functionResponse",
              {{"id", result->tool_use_id},
               {"name", name},
               {"response", {{result->is_error ? "error" : "output", result->content}}}}}});
    }
    return parts;
}

// Instructions and turns are gathered apart because instructions go in systemInstruction, not in
// contents.
struct Conversation {
    Value system = Value::array();
    Value contents = Value::array();
};

Conversation conversation(const ProviderRequest& request, const EncodeContext& context) {
    const auto& messages = provider_request_messages(request);
    if (messages.empty()) refuse(ErrorKind::InvalidRequest, "A request needs at least one message");
    Conversation wire;
    // The system control is the first instruction, ahead of the texts of any System or Developer
    // message.
    if (!request.controls.system.empty())
        wire.system.push_back({{"text", request.controls.system}});
    for (std::size_t index = 0; index < messages.size(); ++index) {
        const qarn::Message& message = messages[index];
        switch (message.role) {
            case qarn::Role::System:
            case qarn::Role::Developer:
                // check_instructions_lead learns whether a turn came before, that is, whether this
                // instruction arrives after the conversation has begun.
                check_instructions_lead(context, !wire.contents.empty(), index);
                for (const auto& text : instruction_texts(context, message, index)) {
                    wire.system.push_back({{"text", text}});
                }
                break;
            case qarn::Role::User:
                add_turn(wire.contents, "user", "parts", user_parts(context, message, index));
                break;
            case qarn::Role::Assistant:
                add_turn(wire.contents, "model", "parts",
                         model_parts(context, request, message, index));
                break;
            case qarn::Role::Tool:
                // Tool results go out as user turns, since the family has no tool role.
                add_turn(wire.contents, "user", "parts",
                         function_responses(context, messages, index));
                break;
        }
    }
    return wire;
}

// Validated breaks out and returns after the switch, so every path returns a word.
const char* function_mode(qarn::gemini::ToolChoiceMode mode) {
    switch (mode) {
        case qarn::gemini::ToolChoiceMode::Auto:
            return "AUTO";
        case qarn::gemini::ToolChoiceMode::Any:
            return "ANY";
        case qarn::gemini::ToolChoiceMode::None_:
            return "NONE";
        case qarn::gemini::ToolChoiceMode::Validated:
            break;
    }
    return "VALIDATED";
}

void add_tools(const ProviderRequest& request, Value& body) {
    const auto& controls = request.controls;
    // All declarations go in one tool entry's functionDeclarations. An empty description is left
    // out, and so is a null schema.
    if (!request.tools.empty()) {
        Value declarations = Value::array();
        for (const ChatTool& tool : request.tools) {
            Value declaration{{"name", tool.name}};
            if (!tool.description.empty()) declaration["description"] = tool.description;
            if (!tool.parameters.is_null()) {
                declaration["parametersJsonSchema"] = Value(tool.parameters);
            }
            declarations.push_back(std::move(declaration));
        }
        body["tools"] = Value::array({{{"functionDeclarations", std::move(declarations)}}});
    }
    // Setting both ways of choosing a tool is refused before either is read.
    if (controls.required_tool && controls.gemini_tool_choice) {
        refuse(ErrorKind::InvalidRequest,
               "A request names its tool choice by required_tool or gemini_tool_choice, not both");
    }
    Value config;
    if (const auto& required = controls.required_tool) {
        check_required_tool(request, *required);
        // required_tool becomes mode ANY limited to that one name, once check_required_tool has
        // checked it against the request.
        config = {{"mode", "ANY"}, {"allowedFunctionNames", {*required}}};
    } else if (const auto& choice = controls.gemini_tool_choice) {
        config = {{"mode", function_mode(choice->mode)}};
        // Each allowed name is checked. With an empty list, allowedFunctionNames is left out and
        // the mode stands alone.
        for (const auto& name : choice->allowed_function_names) check_required_tool(request, name);
        if (!choice->allowed_function_names.empty()) {
            config["allowedFunctionNames"] = choice->allowed_function_names;
        }
    }
    // toolConfig goes out only when one of the two controls is set.
    if (!config.is_null()) body["toolConfig"] = {{"functionCallingConfig", std::move(config)}};
}

const char* category_word(qarn::gemini::SafetyCategory category) {
    using qarn::gemini::SafetyCategory;
    switch (category) {
        case SafetyCategory::Harassment:
            return "HARM_CATEGORY_HARASSMENT";
        case SafetyCategory::HateSpeech:
            return "HARM_CATEGORY_HATE_SPEECH";
        case SafetyCategory::SexuallyExplicit:
            return "HARM_CATEGORY_SEXUALLY_EXPLICIT";
        case SafetyCategory::DangerousContent:
            return "HARM_CATEGORY_DANGEROUS_CONTENT";
        case SafetyCategory::CivicIntegrity:
            break;
    }
    return "HARM_CATEGORY_CIVIC_INTEGRITY";
}

const char* threshold_word(qarn::gemini::SafetyThreshold threshold) {
    using qarn::gemini::SafetyThreshold;
    switch (threshold) {
        case SafetyThreshold::BlockNone:
            return "BLOCK_NONE";
        case SafetyThreshold::BlockOnlyHigh:
            return "BLOCK_ONLY_HIGH";
        case SafetyThreshold::BlockMediumAndAbove:
            return "BLOCK_MEDIUM_AND_ABOVE";
        case SafetyThreshold::BlockLowAndAbove:
            return "BLOCK_LOW_AND_ABOVE";
        case SafetyThreshold::Off:
            break;
    }
    return "OFF";
}

Value safety_settings(const std::vector<qarn::gemini::SafetySetting>& settings) {
    Value wire = Value::array();
    for (const auto& setting : settings) {
        wire.push_back({{"category", category_word(setting.category)},
                        {"threshold", threshold_word(setting.threshold)}});
    }
    return wire;
}

void add_thinking(const ProviderRequest& request, const EncodeContext& context, Value& generation) {
    const auto& controls = request.controls;
    // The request asks about thinking when it sets any of the four controls;
    // reasoning_defaults_apply decides from this whether the descriptor's defaults fill the unset
    // ones.
    const bool asked = controls.thinking_budget || controls.include_thoughts ||
                       controls.thinking_level || controls.gemini_thinking_level;
    const bool defaults = reasoning_defaults_apply(asked, context);
    Value thinking = Value::object();
    const auto budget = chosen_if(defaults, controls.thinking_budget,
                                  &qarn::descriptor::RequestDefaults::thinking_budget, context);
    const auto level = gemini_thinking_level(controls, defaults, context);
    // A budget and a level together are refused, even when one of them came from the defaults.
    if (budget && level) {
        refuse(ErrorKind::InvalidRequest,
               "A request sets a thinking budget or a thinking level, not both");
    }
    if (budget) {
        // The budget is checked against the family's minimum: with a minimum of 128, a budget of
        // 64 is refused as "thinking_budget 64 is below the minimum of 128".
        if (*budget < context.family.thinking_minimum) {
            refuse(ErrorKind::InvalidRequest, "thinking_budget " + std::to_string(*budget) +
                                                  " is below the minimum of " +
                                                  std::to_string(context.family.thinking_minimum));
        }
        thinking["thinkingBudget"] = *budget;
    }
    if (level) thinking["thinkingLevel"] = *level;
    if (const auto include =
            chosen_if(defaults, controls.include_thoughts,
                      &qarn::descriptor::RequestDefaults::include_thoughts, context)) {
        thinking["includeThoughts"] = *include;
    }
    // thinkingConfig goes out only when something was set.
    if (!thinking.empty()) generation["thinkingConfig"] = std::move(thinking);
}

Value generation_config(const ProviderRequest& request, const EncodeContext& context) {
    const auto& controls = request.controls;
    Value generation = Value::object();
    if (const auto limit = chosen_output_limit(request, context)) {
        // The output limit's field name comes from the family's bindings.
        generation[context.family.bindings.max_output_tokens] = *limit;
    }
    if (const auto temperature = chosen_temperature(request, context)) {
        generation["temperature"] = *temperature;
    }
    if (const auto top_p = chosen_top_p(request, context)) generation["topP"] = *top_p;
    if (const auto& format = controls.response_format) {
        // Any response format asks for JSON. The schema is added only when response_schema yields
        // one, and it needs no name here.
        generation["responseMimeType"] = "application/json";
        if (const Value* schema = response_schema(*format, /*needs_name=*/false)) {
            generation["responseJsonSchema"] = *schema;
        }
    }
    add_thinking(request, context, generation);
    return generation;
}

const char* level_word(qarn::gemini::ThinkingLevel level) {
    switch (level) {
        case qarn::gemini::ThinkingLevel::Minimal:
            return "minimal";
        case qarn::gemini::ThinkingLevel::Low:
            return "low";
        case qarn::gemini::ThinkingLevel::Medium:
            return "medium";
        case qarn::gemini::ThinkingLevel::High:
            break;
    }
    return "high";
}

}  // namespace

std::optional<std::string> gemini_thinking_level(const ProviderControls& controls,
                                                 bool defaults_apply,
                                                 const EncodeContext& context) {
    const auto& levels = context.family.thinking_levels;
    // gemini_thinking_level wins, and a thinking_level given beside it must be the same word:
    // "high" with High passes, while "low" with High is refused. The word is then checked against
    // the family's levels.
    if (controls.gemini_thinking_level) {
        const std::string typed = level_word(*controls.gemini_thinking_level);
        if (controls.thinking_level && *controls.thinking_level != typed) {
            refuse(ErrorKind::InvalidRequest, "thinking_level '" + *controls.thinking_level +
                                                  "' and gemini_thinking_level '" + typed +
                                                  "' disagree");
        }
        return checked_choice(typed, levels, "gemini_thinking_level", context);
    }
    // Otherwise thinking_level, or its default when defaults apply, is checked under its own name.
    return checked_choice(chosen_if(defaults_apply, controls.thinking_level,
                                    &qarn::descriptor::RequestDefaults::thinking_level, context),
                          levels, "thinking_level", context);
}

void check_gemini_history(const EncodeContext& context, const ProviderControls& controls,
                          const qarn::Part& part, std::size_t index) {
    // Without NativeOnly this returns and the caller leaves the part out.
    if (controls.gemini_history_mode != qarn::gemini::HistoryMode::NativeOnly) return;
    refuse(ErrorKind::Unsupported,
           context.family.family +
               " keeps to its own history (gemini_history_mode NativeOnly), "
               "and a " +
               std::string(part_name(part)) + " part comes from another family (" + where(index) +
               ")");
}

std::string url_path_segment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Any other byte becomes '%' and two upper-case hex digits: "a/b c" gives "a%2Fb%20c".
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0x0F];
        }
    }
    return encoded;
}

std::string GoogleGenerateCodec::path(const ProviderRequest& request) const {
    // A stream asks for server-sent events with alt=sse.
    const std::string method = request.mode == ProviderMode::Stream
                                   ? ":streamGenerateContent?alt=sse"
                                   : ":generateContent";
    // The model is escaped, so a '/' in its name stays inside one path segment.
    return "/models/" + url_path_segment(request.model) + method;
}

std::string GoogleGenerateCodec::encode(const ProviderRequest& request,
                                        const EncodeContext& context) const {
    const auto& controls = request.controls;
    // The controls and the request's shape are checked before any part of the body is built.
    refuse_controls_without_a_field(controls, context);
    check_request_shape(request, context.limits);
    if (request.model.empty()) refuse(ErrorKind::InvalidRequest, "A request needs a model");
    Conversation wire = conversation(request, context);
    Value body = Value::object();
    // The contents go under the field name the family's bindings give for messages.
    body[context.family.bindings.messages] = std::move(wire.contents);
    if (!wire.system.empty()) body["systemInstruction"] = {{"parts", std::move(wire.system)}};
    add_tools(request, body);
    if (!controls.safety_settings.empty()) {
        body["safetySettings"] = safety_settings(controls.safety_settings);
    }
    // generationConfig goes out only when it holds something.
    if (Value generation = generation_config(request, context); !generation.empty()) {
        body["generationConfig"] = std::move(generation);
    }
    // The body is written out within the limits' request size.
    return dumped(body, context.limits.request_bytes);
}

}  // namespace brindlax::llm
