#pragma once

// Helpers every codec shares while it encodes a request: refusing what its family cannot send,
// choosing each control's value from the request and the policy, and the codec limits.
//
// A control a family has no field for is refused, never dropped, so a request never runs with
// less than it asked for. Refusals name the family, the control or part and where it stood.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/llm/wire_codec.hpp"
#include "brindlax/provider_request.hpp"
#include "qarn/json.hpp"
#include "qarn/message.hpp"

namespace brindlax::llm {

[[noreturn]] void refuse(qarn::ErrorKind kind, const std::string& message);

// "message 3": where a refused part or message stood in the request.
std::string where(std::size_t message_index);

// "Thinking", "ToolResult", ...: the kind of a part, for messages.
std::string_view part_name(const qarn::Part& part);

// Refuses a part that a message of `role` cannot carry in this family.
[[noreturn]] void refuse_part(const EncodeContext& context, const qarn::Part& part,
                              std::string_view role, std::size_t index);

// Thinking, redacted thinking, reasoning and thoughts: the model's private reasoning.
bool is_private_reasoning(const qarn::Part& part);

// How a wire family treats one control of ProviderControls.
enum class ControlUse : std::uint8_t {
    Sent,                // the family has a field for it
    Refused,             // it has none: a request that sets the control is refused
    RoutingServiceOnly,  // only a routing service takes it: refused at any other endpoint
};

// The wire families, in the order of ControlRule::use.
inline constexpr std::array<std::string_view, 5> kWireFamilies = {
    "openai.chat", "openai.responses", "anthropic.messages", "google.generate",
    "google.interactions"};

// One control: its name, whether a request sets it, and how each family treats it.
struct ControlRule {
    std::string_view name;
    bool (*is_set)(const ProviderControls& controls);
    std::array<ControlUse, kWireFamilies.size()> use;
};

// One rule for every member of ProviderControls, in member order.
std::span<const ControlRule> provider_control_rules();

// Refuses the first control the request sets that its family has no field for.
void refuse_controls_without_a_field(const ProviderControls& controls,
                                     const EncodeContext& context);

// Refuses the control `name`: the family has no field for it.
[[noreturn]] void refuse_control(const EncodeContext& context, std::string_view name);

// A control's value: the request's, else the model's default, else the family's.
template <class T>
std::optional<T> chosen(const std::optional<T>& requested,
                        std::optional<T> qarn::descriptor::RequestDefaults::*member,
                        const EncodeContext& context) {
    if (requested) return requested;
    if (context.model && context.model->defaults.*member) return context.model->defaults.*member;
    return context.family.defaults.*member;
}

// As chosen(), but the policy's default counts only when `defaults_apply`: reasoning defaults
// are sent only to a request that asked for reasoning (reasoning_defaults_apply()).
template <class T>
std::optional<T> chosen_if(bool defaults_apply, const std::optional<T>& requested,
                           std::optional<T> qarn::descriptor::RequestDefaults::*member,
                           const EncodeContext& context) {
    if (requested || !defaults_apply) return requested;
    return chosen(requested, member, context);
}

// Whether the policy's reasoning defaults apply to a request: it asked for reasoning through
// one of its own controls, or the policy turns reasoning on for every request.
bool reasoning_defaults_apply(bool reasoning_asked, const EncodeContext& context);

// A number as a person writes it: 2, not 2.0.
std::string number_text(double value);

// The sampling temperature to send, if any: refused when the model takes none, or outside the
// family's range. A default is never sent to a model that takes no temperature.
std::optional<double> chosen_temperature(const ProviderRequest& request,
                                         const EncodeContext& context);
// The top_p to send, if any: refused outside the family's range.
std::optional<double> chosen_top_p(const ProviderRequest& request, const EncodeContext& context);
// The output token limit to send, if any: refused above the model's output limit.
std::optional<std::uint64_t> chosen_output_limit(const ProviderRequest& request,
                                                 const EncodeContext& context);

// A named choice (`name` its control) that must be one of the family's `allowed` values; a
// family with no values has no field for it.
std::optional<std::string> checked_choice(const std::optional<std::string>& value,
                                          const std::vector<std::string>& allowed, const char* name,
                                          const EncodeContext& context);

// Whether the family's policy asks for strict tool schemas, for this model.
std::optional<bool> strict_tools(const EncodeContext& context);

// The schema of a JSON-schema response format, or null for any JSON object; refused when the
// schema, or a name that the family needs, is missing.
const qarn::json::Value* response_schema(const qarn::ResponseFormat& format, bool needs_name);

// A routing service's provider preferences, as their wire object.
qarn::json::Value routing_preferences(const qarn::OpenRouterRouting& routing);

// On a routing service, adds the request's provider preferences (else the provider's default
// ones) and its fallback models to `body`; elsewhere refuses every control the family takes
// only from a routing service.
void add_routing_choices(const ProviderRequest& request, const EncodeContext& context,
                         qarn::json::Value& body);

// Refuses a required tool that is not among the request's tools.
void check_required_tool(const ProviderRequest& request, const std::string& name);

// Refuses a request with more messages, parts or tools than the codec limits allow, or with a
// message whose role is none the engine knows (an encoder would have nowhere to put it).
void check_request_shape(const ProviderRequest& request,
                         const qarn::descriptor::CodecLimitSet& limits);
// The same for a request that sends `messages` (its own and those it replays).
void check_request_shape(const RequestMessages& messages, std::size_t tools,
                         const qarn::descriptor::CodecLimitSet& limits);

// Refuses an image that is not a valid inline image within the codec limit.
void check_image(const qarn::Image& image, const qarn::descriptor::CodecLimitSet& limits,
                 std::size_t index);

// The detail word of an image for the OpenAI families, which have none for Original.
std::string image_detail_word(const EncodeContext& context, qarn::ImageDetail detail,
                              std::size_t index);

// Refuses an image that asks for a level of detail, in families that take none.
void check_no_image_detail(const EncodeContext& context, const qarn::Image& image,
                           std::size_t index);

// Appends a turn {"role": role, items_key: items} to `turns`; a turn of the same role as the one
// before joins it instead, since these families want roles to alternate. Empty items add nothing.
void add_turn(qarn::json::Value& turns, const char* role, const char* items_key,
              qarn::json::Value items);

// A tool call's input as JSON text; "{}" when it has none.
std::string tool_input_text(const qarn::ToolCall& call);
// A tool call's input for families that take only an object; "{}" when it has none, refused
// when it is something else.
qarn::json::Value tool_input_object(const EncodeContext& context, const qarn::ToolCall& call,
                                    std::size_t index);

// The name of the tool call, among `messages` before `before`, that the result for `call_id`
// answers; refused when there is none. For families whose results name their function.
std::string answered_tool_name(const EncodeContext& context, const RequestMessages& messages,
                               std::size_t before, const std::string& call_id);

// The texts of a system or developer message, whose parts must all be text.
std::vector<std::string> instruction_texts(const EncodeContext& context,
                                           const qarn::Message& message, std::size_t index);

// Refuses a system or developer message after the conversation has begun, for families that
// take instructions only ahead of it: moving it to the front would change what it means.
void check_instructions_lead(const EncodeContext& context, bool conversation_begun,
                             std::size_t index);

// The request's body as text, refused past the codec's request_bytes.
std::string dumped(const qarn::json::Value& body, std::uint64_t max_bytes);

// What a family's messages list holds for one message: `add` appends its values to `list`.
using AddWireMessage =
    std::function<void(const qarn::Message& message, std::size_t index, qarn::json::Value& list)>;

// The members of a messages list as text, separated by commas: `leading` (values of the request
// itself, such as its system text), then what `add` makes of each message. For families that
// encode each message apart from its neighbours: a held message's text is made once and reused
// while it lives (wire_text_cache.hpp).
std::string wire_list_text(const qarn::json::Value& leading, const RequestMessages& messages,
                           const EncodeContext& context, const AddWireMessage& add);

// dumped(), with the member `list_key` of `body` (a placeholder there) written as the list whose
// members are `list_text`.
std::string dumped_with_list(const qarn::json::Value& body, std::string_view list_key,
                             const std::string& list_text, std::uint64_t max_bytes);

}  // namespace brindlax::llm
