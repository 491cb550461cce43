/*
 * Helpers the wire codecs share when they turn a provider request into a request body: refusing
 * what a family cannot send by throwing RequestRefused, choosing and range-checking sampling
 * values, checking a request's shape, and writing JSON text. A table of control rules has one
 * column per wire family, in the order of kWireFamilies, and says for each control whether that
 * family sends it, refuses it, or sends it only to a routing service.
 * refuse_controls_without_a_field and add_routing_choices both walk that table. For messages,
 * wire_list_text reuses cached text for held messages and writes the rest through the codec's
 * AddWireMessage callback. dumped_with_list then splices that text into the body's list member,
 * and both dumping paths refuse a body over the codec's byte limit.
 */
#include "request_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <variant>

#include "qarn/image.hpp"
#include "wire_text_cache.hpp"

namespace brindlax::llm {
namespace {

using qarn::ErrorKind;

// Names of the qarn::Part alternatives in the variant's index order. part_name indexes this table
// with part.index(), so the order must follow the variant's order.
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
// Fails the build if the variant gains or loses an alternative while this table stays the same. It
// checks the count only, not the order.
static_assert(std::variant_size_v<qarn::Part> == kPartNames.size());

// Whether a member is set: an optional that holds a value, or a list or text that is not empty.
template <auto Member>
bool member_is_set(const ProviderControls& controls) {
    // Member is a pointer to a ProviderControls member, so value is a reference to that member of
    // controls.
    const auto& value = controls.*Member;
    // The requires-expression chooses the branch at compile time. Optionals answer has_value();
    // every other member must offer empty(), as vectors and strings do.
    if constexpr (requires { value.has_value(); }) {
        return value.has_value();
    } else {
        return !value.empty();
    }
}

// Each member gets its own member_is_set instantiation, so a rule holds a plain function pointer
// and the whole table can stay constexpr.
template <auto Member>
constexpr ControlRule rule(std::string_view name,
                           std::array<ControlUse, kWireFamilies.size()> use) {
    return ControlRule{name, &member_is_set<Member>, use};
}

constexpr ControlUse kSent = ControlUse::Sent;
constexpr ControlUse kRefused = ControlUse::Refused;
// A RoutingServiceOnly control passes refuse_controls_without_a_field. add_routing_choices then
// refuses it unless the endpoint is a routing service.
constexpr ControlUse kRouting = ControlUse::RoutingServiceOnly;

// Columns in the order of kWireFamilies: openai.chat, openai.responses, anthropic.messages,
// google.generate, google.interactions.
constexpr std::array kControlRules = {
    rule<&ProviderControls::max_output_tokens>("max_output_tokens",
                                               {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::max_tool_calls>("max_tool_calls",
                                            {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::temperature>("temperature", {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::top_p>("top_p", {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::reasoning_effort>("reasoning_effort",
                                              {kSent, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::reasoning_summary>("reasoning_summary",
                                               {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::thinking_budget>("thinking_budget",
                                             {kRefused, kRefused, kSent, kSent, kRefused}),
    rule<&ProviderControls::include_thoughts>("include_thoughts",
                                              {kRefused, kRefused, kRefused, kSent, kRefused}),
    rule<&ProviderControls::thinking_level>("thinking_level",
                                            {kRefused, kRefused, kRefused, kSent, kSent}),
    rule<&ProviderControls::thinking_summaries>("thinking_summaries",
                                                {kRefused, kRefused, kRefused, kRefused, kSent}),
    rule<&ProviderControls::service_tier>("service_tier", {kSent, kSent, kSent, kRefused, kSent}),
    rule<&ProviderControls::required_tool>("required_tool", {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::provider>("provider",
                                      {kRouting, kRouting, kRouting, kRefused, kRefused}),
    rule<&ProviderControls::response_format>("response_format",
                                             {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::store>("store", {kSent, kSent, kRefused, kRefused, kSent}),
    rule<&ProviderControls::chat_reasoning>("chat_reasoning",
                                            {kRouting, kRefused, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::include_reasoning>("include_reasoning",
                                               {kRouting, kRefused, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::usage_include>("usage_include",
                                           {kRouting, kRefused, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::models>("models", {kRouting, kRouting, kRouting, kRefused, kRefused}),
    rule<&ProviderControls::previous_response_id>("previous_response_id",
                                                  {kRefused, kSent, kRefused, kRefused, kSent}),
    rule<&ProviderControls::previous_response_history>(
        "previous_response_history", {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::parallel_tool_calls>("parallel_tool_calls",
                                                 {kSent, kSent, kSent, kRefused, kRefused}),
    rule<&ProviderControls::verbosity>("verbosity",
                                       {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::truncation>("truncation",
                                        {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::responses_include>("responses_include",
                                               {kRefused, kSent, kRefused, kRefused, kRefused}),
    rule<&ProviderControls::thinking_mode>("thinking_mode",
                                           {kRefused, kRefused, kSent, kRefused, kRefused}),
    rule<&ProviderControls::output_effort>("output_effort",
                                           {kRefused, kRefused, kSent, kRefused, kRefused}),
    rule<&ProviderControls::cache_control>("cache_control",
                                           {kRefused, kRefused, kSent, kRefused, kRefused}),
    rule<&ProviderControls::messages_tool_choice>("messages_tool_choice",
                                                  {kRefused, kRefused, kSent, kRefused, kRefused}),
    rule<&ProviderControls::gemini_history_mode>("gemini_history_mode",
                                                 {kRefused, kRefused, kRefused, kSent, kSent}),
    rule<&ProviderControls::gemini_thinking_level>("gemini_thinking_level",
                                                   {kRefused, kRefused, kRefused, kSent, kSent}),
    rule<&ProviderControls::safety_settings>("safety_settings",
                                             {kRefused, kRefused, kRefused, kSent, kRefused}),
    rule<&ProviderControls::gemini_tool_choice>("gemini_tool_choice",
                                                {kRefused, kRefused, kRefused, kSent, kSent}),
    rule<&ProviderControls::account_scope>("account_scope", {kSent, kSent, kSent, kSent, kSent}),
    rule<&ProviderControls::system>("system", {kSent, kSent, kSent, kSent, kSent}),
};

// Finds the context's family in kWireFamilies and returns its position as the column into each
// rule's use array. For example, anthropic.messages, third in the list, gives column 2. A family
// with no column throws logic_error rather than refusing the request.
std::size_t family_column(const EncodeContext& context) {
    const auto found = std::find(kWireFamilies.begin(), kWireFamilies.end(), context.family.family);
    if (found == kWireFamilies.end()) {
        throw std::logic_error("No control rules for the family '" + context.family.family + "'");
    }
    return static_cast<std::size_t>(found - kWireFamilies.begin());
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A model is refused a temperature when its name starts with any configured prefix. With no
// prefixes configured, any_of returns false and every model may take one.
bool temperature_forbidden(const EncodeContext& context, const std::string& model) {
    const auto& prefixes = context.family.temperature_forbidden_model_prefixes;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return model.starts_with(prefix); });
}

// The message prints numbers through number_text, so a range of 0 to 2 reads "0 to 2", not "0.0 to
// 2.0".
void check_range(const char* name, double value, const qarn::descriptor::NumberRange& range) {
    if (!range.contains(value)) {
        refuse(ErrorKind::InvalidRequest, std::string(name) + " " + number_text(value) +
                                              " is outside " + number_text(range.minimum) + " to " +
                                              number_text(range.maximum));
    }
}

// "a Text", "an Image", "a user" (no word here opens with a vowel sounded otherwise).
std::string with_article(std::string_view word) {
    const bool vowel =
        !word.empty() && std::string_view("AEIOaeio").find(word[0]) != std::string_view::npos;
    return (vowel ? "an " : "a ") + std::string(word);
}

// Appends the compact JSON text of values to a text; refuses text that is not UTF-8. It is the
// serializer behind Value::dump(), made once for many values: a request's messages are written in
// place, not dumped one by one and copied.
class JsonWriter {
  public:
    // The serializer writes straight into text through an output adapter that holds a reference,
    // so text must outlive the writer. The second argument is the indent character, which goes
    // unused because write never pretty-prints.
    explicit JsonWriter(std::string& text)
        : writer_(nlohmann::detail::output_adapter<char, std::string>(text), ' ') {}

    void write(const qarn::json::Value& value) {
        try {
            // With ensure_ascii off, UTF-8 is written as it stands. Under the serializer's default
            // strict handling, an invalid byte sequence throws type_error, which becomes a refusal
            // below.
            writer_.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, 0);
        } catch (const qarn::json::Value::type_error&) {
            refuse(ErrorKind::InvalidRequest, "The request holds text that is not valid UTF-8");
        }
    }

  private:
    nlohmann::detail::serializer<qarn::json::Value> writer_;
};

// Appends the values of `list` to the comma-separated members in `members`.
void append_members(std::string& members, const qarn::json::Value& list) {
    // An empty list adds nothing, not even a comma. For example, members "1" and list [2,3] give
    // "1,2,3".
    if (list.empty()) return;
    JsonWriter writer(members);
    for (const auto& value : list) {
        // The comma depends on members, not on the loop position, so a value appended to empty
        // members gets no leading comma.
        if (!members.empty()) members += ',';
        writer.write(value);
    }
}

// more is text that is already comma-separated, such as a held message's cached text, and is
// joined by a single comma. For example, "1" and "2,3" give "1,2,3".
void append_members(std::string& members, const std::string& more) {
    if (more.empty()) return;
    if (!members.empty()) members += ',';
    members += more;
}

// The body is taken by value and moved back out, so passing an rvalue costs no copy. A body of
// exactly max_bytes passes.
std::string within_limit(std::string body, std::uint64_t max_bytes) {
    if (body.size() > max_bytes) {
        refuse(ErrorKind::ResourceLimit, "The request body of " + std::to_string(body.size()) +
                                             " bytes is larger than the codec limit of " +
                                             std::to_string(max_bytes));
    }
    return body;
}

}  // namespace

// Always throws, so code after a call does not run. instruction_texts relies on this: it reads
// text->value only after refusing a null text.
void refuse(ErrorKind kind, const std::string& message) { throw RequestRefused(kind, message); }

std::string where(std::size_t message_index) { return "message " + std::to_string(message_index); }

std::string_view part_name(const qarn::Part& part) { return kPartNames[part.index()]; }

void refuse_part(const EncodeContext& context, const qarn::Part& part, std::string_view role,
                 std::size_t index) {
    refuse(ErrorKind::Unsupported, context.family.family + " cannot send " +
                                       with_article(part_name(part)) + " part in " +
                                       with_article(role) + " message (" + where(index) + ")");
}

// True for Thinking, RedactedThinking, Reasoning and Thought; false for every other alternative,
// Opaque included.
bool is_private_reasoning(const qarn::Part& part) {
    return std::holds_alternative<qarn::Thinking>(part) ||
           std::holds_alternative<qarn::RedactedThinking>(part) ||
           std::holds_alternative<qarn::Reasoning>(part) ||
           std::holds_alternative<qarn::Thought>(part);
}

// The span views the static table, so it stays valid for the life of the program.
std::span<const ControlRule> provider_control_rules() { return kControlRules; }

void refuse_control(const EncodeContext& context, std::string_view name) {
    refuse(ErrorKind::Unsupported,
           context.family.family + " does not take the control '" + std::string(name) + "'");
}

// Only Refused cells are checked here. RoutingServiceOnly cells are left to add_routing_choices,
// and Sent ones to the codec. For example, under anthropic.messages (column 2) a set
// max_tool_calls is refused and a set temperature passes.
void refuse_controls_without_a_field(const ProviderControls& controls,
                                     const EncodeContext& context) {
    const std::size_t column = family_column(context);
    for (const ControlRule& rule : kControlRules) {
        if (rule.use[column] == ControlUse::Refused && rule.is_set(controls))
            refuse_control(context, rule.name);
    }
}

// Passing chosen an empty optional leaves the answer to the context's reasoning_enabled default.
// An unset result counts as false, so defaults apply only when the request asks for reasoning or
// the defaults turn it on.
bool reasoning_defaults_apply(bool reasoning_asked, const EncodeContext& context) {
    return reasoning_asked || chosen(std::optional<bool>(),
                                     &qarn::descriptor::RequestDefaults::reasoning_enabled, context)
                                  .value_or(false);
}

std::string number_text(double value) {
    // A whole number below 1e15 in magnitude prints without a fraction, which keeps the cast
    // inside long long: 2.0 gives "2" and -3.0 gives "-3". Anything else, such as 0.7 or 1e20,
    // goes through the JSON dump.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    return qarn::json::Value(value).dump();
}

// A temperature that the request itself sets for a forbidden model is refused. A default
// temperature for that model is dropped without a refusal.
std::optional<double> chosen_temperature(const ProviderRequest& request,
                                         const EncodeContext& context) {
    const bool forbidden = temperature_forbidden(context, request.model);
    if (request.controls.temperature && forbidden) {
        refuse(ErrorKind::InvalidRequest, "The model '" + request.model + "' takes no temperature");
    }
    const auto temperature = chosen(request.controls.temperature,
                                    &qarn::descriptor::RequestDefaults::temperature, context);
    // The forbidden check comes before the range check, so a dropped default is never
    // range-checked and never refused.
    if (!temperature || forbidden) return std::nullopt;
    check_range("temperature", *temperature, context.family.temperature_range);
    return temperature;
}

// Unlike temperature, top_p has no per-model check. Whichever value is chosen, the request's own
// or the default, is checked against the family's range.
std::optional<double> chosen_top_p(const ProviderRequest& request, const EncodeContext& context) {
    const auto top_p =
        chosen(request.controls.top_p, &qarn::descriptor::RequestDefaults::top_p, context);
    if (top_p) check_range("top_p", *top_p, context.family.top_p_range);
    return top_p;
}

// The limit is compared with the model's output limit only when the context knows the model. A
// limit equal to output_limit passes; 8192 against an output limit of 4096 is refused.
std::optional<std::uint64_t> chosen_output_limit(const ProviderRequest& request,
                                                 const EncodeContext& context) {
    const auto limit = chosen(request.controls.max_output_tokens,
                              &qarn::descriptor::RequestDefaults::max_output_tokens, context);
    if (limit && context.model && *limit > context.model->output_limit) {
        refuse(ErrorKind::InvalidRequest,
               "max_output_tokens " + std::to_string(*limit) + " is above the output limit of " +
                   request.model + " (" + std::to_string(context.model->output_limit) + ")");
    }
    return limit;
}

// An empty allowed list means the family has no such control, so the request is refused as
// unsupported rather than as an invalid value. A value missing from a non-empty list is an invalid
// request.
std::optional<std::string> checked_choice(const std::optional<std::string>& value,
                                          const std::vector<std::string>& allowed, const char* name,
                                          const EncodeContext& context) {
    if (!value) return std::nullopt;
    if (allowed.empty()) refuse_control(context, name);
    if (!listed(allowed, *value)) {
        refuse(ErrorKind::InvalidRequest, std::string(name) + " '" + *value + "' is not one " +
                                              context.family.family + " takes");
    }
    return value;
}

// The empty optional means the request has no setting of its own, so only the context's
// strict_tools default decides.
std::optional<bool> strict_tools(const EncodeContext& context) {
    return chosen(std::optional<bool>(), &qarn::descriptor::RequestDefaults::strict_tools, context);
}

// A JsonObject format carries no schema, so nullptr tells the caller to send none. Every other
// kind needs a schema, and a name too when needs_name is set. The returned pointer points into
// format and lives only as long as it.
const qarn::json::Value* response_schema(const qarn::ResponseFormat& format, bool needs_name) {
    if (format.kind == qarn::ResponseFormat::Kind::JsonObject) return nullptr;
    if (!format.schema || (needs_name && format.name.empty())) {
        refuse(ErrorKind::InvalidRequest,
               needs_name ? "A JSON schema response format needs a name and a schema"
                          : "A JSON schema response format needs a schema");
    }
    return &format.schema->root();
}

// Copies only the fields that are set, so unset preferences are left out of the body rather than
// sent as null or empty. A routing with nothing set gives {}.
qarn::json::Value routing_preferences(const qarn::OpenRouterRouting& routing) {
    qarn::json::Value result = qarn::json::Value::object();
    if (routing.zdr) result["zdr"] = *routing.zdr;
    if (routing.allow_fallbacks) result["allow_fallbacks"] = *routing.allow_fallbacks;
    if (routing.require_parameters) result["require_parameters"] = *routing.require_parameters;
    if (!routing.only.empty()) result["only"] = routing.only;
    if (!routing.order.empty()) result["order"] = routing.order;
    if (!routing.ignore.empty()) result["ignore"] = routing.ignore;
    if (routing.data_collection) result["data_collection"] = *routing.data_collection;
    return result;
}

void add_routing_choices(const ProviderRequest& request, const EncodeContext& context,
                         qarn::json::Value& body) {
    const auto& controls = request.controls;
    // Without a routing service, any set control marked RoutingServiceOnly in this family's column
    // is refused, and nothing is added to the body.
    if (!context.routing_service) {
        const std::size_t column = family_column(context);
        for (const ControlRule& rule : kControlRules) {
            if (rule.use[column] == ControlUse::RoutingServiceOnly && rule.is_set(controls)) {
                refuse(ErrorKind::Unsupported,
                       "The control '" + std::string(rule.name) +
                           "' is only sent to a routing service, and this endpoint is not one");
            }
        }
        return;
    }
    // The request's provider preferences replace the defaults as a whole; fields are not merged
    // one by one. models comes only from the request.
    const auto& preferences = controls.provider ? controls.provider : context.defaults.provider;
    if (preferences) body["provider"] = routing_preferences(*preferences);
    if (!controls.models.empty()) body["models"] = controls.models;
}

// Names must match exactly, and one offered tool with that name is enough.
void check_required_tool(const ProviderRequest& request, const std::string& name) {
    const bool offered = std::any_of(request.tools.begin(), request.tools.end(),
                                     [&](const ChatTool& tool) { return tool.name == name; });
    if (!offered) {
        refuse(ErrorKind::InvalidRequest,
               "The required tool '" + name + "' is not among the request's tools");
    }
}

void check_request_shape(const ProviderRequest& request,
                         const qarn::descriptor::CodecLimitSet& limits) {
    check_request_shape(provider_request_messages(request), request.tools.size(), limits);
}

// Counts are compared with >, so a request exactly at a limit passes. Parts are counted over all
// messages together.
void check_request_shape(const RequestMessages& messages, std::size_t tools,
                         const qarn::descriptor::CodecLimitSet& limits) {
    const auto check = [](std::uint64_t count, std::uint64_t limit, const char* what) {
        if (count > limit) {
            refuse(ErrorKind::ResourceLimit, std::string("The request has more ") + what +
                                                 " than the codec limit of " +
                                                 std::to_string(limit));
        }
    };
    std::size_t parts = 0;
    for (const auto& message : messages) parts += message.parts.size();
    check(messages.size(), limits.request_messages, "messages");
    check(parts, limits.request_parts, "parts");
    check(tools, limits.request_tools, "tools");
    for (std::size_t index = 0; index < messages.size(); ++index) {
        // A role whose number lies outside the enum's System to Tool range is refused, showing its
        // raw number in the message.
        const auto role = static_cast<std::int32_t>(messages[index].role);
        if (role < static_cast<std::int32_t>(qarn::Role::System) ||
            role > static_cast<std::int32_t>(qarn::Role::Tool)) {
            refuse(ErrorKind::InvalidRequest,
                   "The role of " + where(index) + " is unknown (" + std::to_string(role) + ")");
        }
    }
}

void check_image(const qarn::Image& image, const qarn::descriptor::CodecLimitSet& limits,
                 std::size_t index) {
    // valid_image decides both whether the image is valid and whether its decoded size stays
    // within image_decoded_bytes.
    if (!qarn::valid_image(image, limits.image_decoded_bytes)) {
        refuse(ErrorKind::InvalidRequest,
               "An image of " + where(index) + " is not a valid inline image of at most " +
                   std::to_string(limits.image_decoded_bytes) + " bytes");
    }
}

std::string image_detail_word(const EncodeContext& context, qarn::ImageDetail detail,
                              std::size_t index) {
    // Original has no word in these families and is refused as unsupported. A value outside the
    // enum falls through the switch to an invalid-request refusal, so both refusals throw and no
    // path returns without a word.
    switch (detail) {
        case qarn::ImageDetail::Auto:
            return "auto";
        case qarn::ImageDetail::Low:
            return "low";
        case qarn::ImageDetail::High:
            return "high";
        case qarn::ImageDetail::Original:
            refuse(ErrorKind::Unsupported,
                   context.family.family + " has no image detail Original (" + where(index) + ")");
    }
    refuse(ErrorKind::InvalidRequest, "The image detail of an image of " + where(index) +
                                          " is unknown (" +
                                          std::to_string(static_cast<int>(detail)) + ")");
}

void check_no_image_detail(const EncodeContext& context, const qarn::Image& image,
                           std::size_t index) {
    // For a family that takes no detail field, any detail other than Auto is refused.
    if (image.detail != qarn::ImageDetail::Auto) {
        refuse(ErrorKind::Unsupported,
               context.family.family + " takes no image detail (" + where(index) + ")");
    }
}

// Merges items into the last turn when that turn has the same role, so consecutive messages of one
// role become one turn. Empty items add no turn at all.
void add_turn(qarn::json::Value& turns, const char* role, const char* items_key,
              qarn::json::Value items) {
    if (items.empty()) return;
    if (!turns.empty() && turns.back()["role"] == role) {
        for (auto& item : items) turns.back()[items_key].push_back(std::move(item));
        return;
    }
    turns.push_back({{"role", role}, {items_key, std::move(items)}});
}

// A call with no input is sent as "{}". Otherwise the stored JSON is dumped compactly, whatever
// its type.
std::string tool_input_text(const qarn::ToolCall& call) {
    return call.input ? call.input->root().dump() : "{}";
}

// Here the input must be a JSON object; a call with no input gives an empty object.
qarn::json::Value tool_input_object(const EncodeContext& context, const qarn::ToolCall& call,
                                    std::size_t index) {
    if (!call.input) return qarn::json::Value::object();
    if (!call.input->root().is_object()) {
        refuse(ErrorKind::InvalidRequest, context.family.family +
                                              " sends a tool call's input only as a JSON object (" +
                                              where(index) + ")");
    }
    return call.input->root();
}

std::string answered_tool_name(const EncodeContext& context, const RequestMessages& messages,
                               std::size_t before, const std::string& call_id) {
    // Counts down from the message before `before`, clamped to the list's size, so the nearest
    // earlier call with that id wins. Writing index-- > 0 lets the unsigned index stop at 0
    // without wrapping. Both valid and invalid calls can answer.
    for (std::size_t index = std::min(before, messages.size()); index-- > 0;) {
        for (const auto& part : messages[index].parts) {
            if (const auto* call = std::get_if<qarn::ToolCall>(&part);
                call && call->id == call_id) {
                return call->name;
            }
            if (const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part);
                invalid && invalid->id == call_id) {
                return invalid->name;
            }
        }
    }
    refuse(ErrorKind::InvalidRequest,
           context.family.family + " needs the tool call that the result for '" + call_id +
               "' answers earlier in the request (" + where(before) + ")");
}

std::vector<std::string> instruction_texts(const EncodeContext& context,
                                           const qarn::Message& message, std::size_t index) {
    std::vector<std::string> texts;
    // Any role other than System is named "developer" in the refusal message.
    const std::string_view role = message.role == qarn::Role::System ? "system" : "developer";
    for (const auto& part : message.parts) {
        const auto* text = std::get_if<qarn::Text>(&part);
        if (!text) refuse_part(context, part, role, index);
        // Only reached when text is not null, because refuse_part throws for any non-Text part.
        texts.push_back(text->value);
    }
    return texts;
}

void check_instructions_lead(const EncodeContext& context, bool conversation_begun,
                             std::size_t index) {
    // The caller tracks whether the conversation has begun. An instruction message that comes
    // after that point is refused.
    if (conversation_begun) {
        refuse(ErrorKind::Unsupported, context.family.family +
                                           " takes system and developer messages only ahead of "
                                           "the conversation (" +
                                           where(index) + ")");
    }
}

std::string dumped(const qarn::json::Value& body, std::uint64_t max_bytes) {
    std::string text;
    // The whole body is written first and measured after, so an oversized body is refused only
    // once it has been built.
    JsonWriter(text).write(body);
    return within_limit(std::move(text), max_bytes);
}

std::string wire_list_text(const qarn::json::Value& leading, const RequestMessages& messages,
                           const EncodeContext& context, const AddWireMessage& add) {
    // Holds one cached text per message, indexed like messages; an empty entry means that held
    // message has no cached text yet.
    std::vector<WireTextCache::Text> texts = context.wire_texts.find(messages, context.model);
    std::string members;
    // The values since the last held message, written in one piece: a request of messages that
    // nothing holds is encoded as a whole.
    qarn::json::Value pending = leading;
    bool made_held = false;
    for (std::size_t index = 0; index < messages.size(); ++index) {
        if (!messages.held(index)) {
            add(messages[index], index, pending);
            continue;
        }
        // A cache miss: the callback writes the held message into its own array, which becomes a
        // shared text that both the cache and this request can use.
        if (!texts[index]) {
            qarn::json::Value values = qarn::json::Value::array();
            add(messages[index], index, values);
            std::string text;
            append_members(text, values);
            texts[index] = std::make_shared<const std::string>(std::move(text));
            made_held = true;
        }
        // Pending values are flushed before each held text so that the order of values matches the
        // order of messages.
        append_members(members, pending);
        pending = qarn::json::Value::array();
        append_members(members, *texts[index]);
    }
    append_members(members, pending);
    // The cache is written back only when a new held text was made; when every held text was
    // found, nothing is stored.
    if (made_held) context.wire_texts.keep(messages, context.model, texts);
    return members;
}

// Writes body's members in their iteration order. The member named list_key gets list_text
// verbatim inside brackets, and that member's own value in body is ignored.
std::string dumped_with_list(const qarn::json::Value& body, std::string_view list_key,
                             const std::string& list_text, std::uint64_t max_bytes) {
    std::string text;
    text.reserve(list_text.size() + 1024);
    JsonWriter writer(text);
    text += '{';
    for (auto member = body.begin(); member != body.end(); ++member) {
        if (member != body.begin()) text += ',';
        // Keys go through the writer, so they get JSON quoting and escaping.
        writer.write(qarn::json::Value(member.key()));
        text += ':';
        if (member.key() == list_key) {
            text += '[';
            text += list_text;
            text += ']';
        } else {
            writer.write(member.value());
        }
    }
    text += '}';
    // The limit is checked on the final text, list included.
    return within_limit(std::move(text), max_bytes);
}

}  // namespace brindlax::llm
