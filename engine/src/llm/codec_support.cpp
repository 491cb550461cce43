/*
 * Helpers shared by the reply decoders, such as the streamed messages decoder above. They read
 * typed members out of JSON objects, returning empty or null instead of throwing when a member is
 * absent or of another type. They turn tool argument text into a valid or invalid tool call part,
 * map a raw stop reason through a family's rules and fill in the usage counts that can be derived.
 * Unreadable reply JSON becomes MalformedReply, and a reply over the part or content limits
 * becomes ReplyLimitExceeded.
 */
#include "codec_support.hpp"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <utility>

#include "brindlax/llm/wire_codec.hpp"

namespace brindlax::llm {
namespace {

// True for an empty view as well, since find_first_not_of then returns npos.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Why `arguments` are not a usable JSON object; Other for anything but the named cases.
qarn::InvalidReason why_unreadable(std::string_view arguments, const qarn::SemanticLimits& limits,
                                   ArgumentsEnd end) {
    // The order of checks sets the reason: any end other than Complete is Truncated even when the
    // text is blank or too large.
    if (end != ArgumentsEnd::Complete) return qarn::InvalidReason::Truncated;
    if (blank(arguments)) return qarn::InvalidReason::Empty;
    // Oversized text is not parsed at all, so it cannot be told apart as NotJson or too deep.
    if (arguments.size() > limits.max_tool_bytes) return qarn::InvalidReason::Other;
    try {
        // A document of n bytes cannot nest deeper than n, so with both bounds set to the size
        // only a syntax error can throw here.
        qarn::json::parse(arguments, {arguments.size(), arguments.size()});
    } catch (const qarn::json::ParseError&) {
        return qarn::InvalidReason::NotJson;
    }
    return qarn::InvalidReason::DepthExceeded;  // it is JSON, so only its nesting was refused
}

}  // namespace

// Only a JSON object becomes a ToolCall, which then owns the parsed document. Valid JSON of
// another shape, such as "[1]", is InvalidToolCall with Other. Everything else gets its reason
// from why_unreadable, for example "" gives Empty and "{" gives NotJson.
qarn::Part tool_call_part(ToolCallHead head, std::string_view arguments,
                          const qarn::SemanticLimits& limits, ArgumentsEnd end) {
    // Broken-off or oversized arguments skip parsing and go straight to the invalid part below.
    if (end != ArgumentsEnd::BrokenOff && arguments.size() <= limits.max_tool_bytes) {
        try {
            auto document =
                qarn::json::parse(arguments, {limits.max_tool_bytes, limits.max_json_depth});
            if (document.root().is_object()) {
                return qarn::ToolCall{
                    std::move(head.id),
                    std::move(head.name),
                    head.kind,
                    std::make_shared<const qarn::json::Document>(std::move(document)),
                    std::move(head.wire_type),
                    std::move(head.wire_metadata)};
            }
            return qarn::InvalidToolCall{
                std::move(head.id),           std::move(head.name),       head.kind,
                std::string(arguments),       qarn::InvalidReason::Other, std::move(head.wire_type),
                std::move(head.wire_metadata)};
        } catch (const qarn::json::ParseError&) {
        }
    }
    return qarn::InvalidToolCall{std::move(head.id),
                                 std::move(head.name),
                                 head.kind,
                                 std::string(arguments),
                                 why_unreadable(arguments, limits, end),
                                 std::move(head.wire_type),
                                 std::move(head.wire_metadata)};
}

// The raw text is always kept. A raw value with no rule leaves kind at its default, and a rule
// naming an unknown kind yields Unknown.
qarn::StopReason stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw) {
    qarn::StopReason reason;
    reason.raw = std::string(raw);
    const auto rule = family.stop_reasons.find(reason.raw);
    if (rule == family.stop_reasons.end()) return reason;
    reason.kind = qarn::stop_kind_named(rule->second).value_or(qarn::StopKind::Unknown);
    return reason;
}

qarn::StopReason turn_stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw,
                                  bool calls_tools) {
    // An EndTurn reply that asked for tool calls is reported as ToolUse; no other kind is changed.
    qarn::StopReason reason = stop_reason(family, raw);
    if (reason.kind == qarn::StopKind::EndTurn && calls_tools)
        reason.kind = qarn::StopKind::ToolUse;
    return reason;
}

qarn::StopReason turn_stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw,
                                  const std::vector<qarn::Part>& parts) {
    // Only client-executed calls count, valid or invalid, since server-executed ones need nothing
    // from the caller.
    const bool calls_tools = std::any_of(parts.begin(), parts.end(), [](const qarn::Part& part) {
        const auto* call = std::get_if<qarn::ToolCall>(&part);
        const auto* invalid = std::get_if<qarn::InvalidToolCall>(&part);
        return (call && call->kind == qarn::ToolCallKind::ClientExecuted) ||
               (invalid && invalid->kind == qarn::ToolCallKind::ClientExecuted);
    });
    return turn_stop_reason(family, raw, calls_tools);
}

qarn::SharedDocument shared_document(qarn::json::Value value) {
    return std::make_shared<const qarn::json::Document>(std::move(value));
}

qarn::json::Document parse_reply_json(std::string_view text, const qarn::SemanticLimits& limits) {
    try {
        // The byte bound equals the text's own size, so only the depth limit can refuse valid
        // JSON.
        return qarn::json::parse(text, {text.size(), limits.max_json_depth});
    } catch (const qarn::json::ParseError& error) {
        throw MalformedReply(std::string("The provider's reply is not readable JSON: ") +
                             error.what());
    }
}

std::int64_t index_of(const qarn::json::Value& object) {
    const auto found = object.find("index");
    // A missing or non-integer index reads as 0, so blocks without an index share one key.
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

std::string text_member(const qarn::json::Value& object, const char* name) {
    return std::string(text_view(object, name));
}

std::string integer_text(const qarn::json::Value& object, const char* name) {
    if (!object.is_object()) return {};
    const auto found = object.find(name);
    // An integer is rendered as decimal text, so {"code": 429} gives "429"; any other type gives
    // an empty string.
    return found != object.end() && found->is_number_integer() ? found->dump() : std::string();
}

std::string code_member(const qarn::json::Value& object, const char* name) {
    std::string code = integer_text(object, name);
    // Prefers an integer code and falls back to a string one, so {"code": "rate_limit"} gives
    // "rate_limit".
    return code.empty() ? text_member(object, name) : code;
}

std::string openai_vendor_code(const qarn::json::Value& error) {
    std::string code = code_member(error, "code");
    // With no usable code the error's "type" string stands in.
    return code.empty() ? text_member(error, "type") : code;
}

std::string_view text_view(const qarn::json::Value& object, const char* name) {
    if (!object.is_object()) return {};
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return {};
    // The view points into the Value's own string and stays valid only while that Value lives
    // unchanged.
    return found->get_ref<const std::string&>();
}

const qarn::json::Value* object_member(const qarn::json::Value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found != object.end() && found->is_object() ? &*found : nullptr;
}

const qarn::json::Value* array_member(const qarn::json::Value& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    return found != object.end() && found->is_array() ? &*found : nullptr;
}

std::optional<qarn::Count> reported_count(const qarn::json::Value& object, const char* name) {
    if (!object.is_object()) return std::nullopt;
    const auto found = object.find(name);
    // Only values the JSON holds as unsigned integers count, so negative or fractional numbers
    // read as absent.
    if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
    return qarn::Count{found->get<std::uint64_t>(), qarn::Evidence::Reported};
}

// Absent entries are skipped. A single present count keeps its evidence, and two or more become
// Derived: {5, absent, 3} gives 8 Derived, while all absent gives nullopt.
std::optional<qarn::Count> summed_count(std::initializer_list<std::optional<qarn::Count>> counts) {
    std::optional<qarn::Count> sum;
    for (const auto& count : counts) {
        if (!count) continue;
        if (!sum) {
            sum = count;
        } else {
            sum = qarn::Count{sum->value + count->value, qarn::Evidence::Derived};
        }
    }
    return sum;
}

void complete_usage(qarn::Usage& usage, std::string_view reported_name, std::string_view sum_text) {
    // For input 100, output 20 and a reported total of 130, the total becomes 120 Derived, quality
    // turns Inconsistent and the conflict reads "<reported_name> 130 differs from <sum_text> 120".
    if (usage.input_total && usage.output_total) {
        const std::uint64_t sum = usage.input_total->value + usage.output_total->value;
        usage.total = qarn::Count{sum, qarn::Evidence::Derived};
        if (usage.provider_reported_total && usage.provider_reported_total->value != sum) {
            usage.quality = qarn::UsageQuality::Inconsistent;
            usage.conflicts.push_back(
                {"total", std::string(reported_name) + " " +
                              std::to_string(usage.provider_reported_total->value) +
                              " differs from " + std::string(sum_text) + " " +
                              std::to_string(sum)});
        }
    }
    // The bound check keeps the unsigned subtraction from wrapping when cache reads exceed the
    // input total.
    if (!usage.input_uncached && usage.input_total && usage.cache_read &&
        usage.cache_read->value <= usage.input_total->value) {
        usage.input_uncached = qarn::Count{usage.input_total->value - usage.cache_read->value,
                                           qarn::Evidence::Derived};
    }
    const bool complete = usage.input_total && usage.output_total;
    // Final needs both input and output totals, Partial needs one of them and Missing has neither.
    usage.stage = complete ? qarn::UsageStage::Final
                           : (usage.input_total || usage.output_total ? qarn::UsageStage::Partial
                                                                      : qarn::UsageStage::Missing);
}

qarn::Usage provisional_usage(qarn::Usage usage) {
    // The streamed decoder's start uses this at message_start, where the output count is not yet
    // real; Partial and Missing pass through unchanged.
    if (usage.stage == qarn::UsageStage::Final) usage.stage = qarn::UsageStage::Partial;
    return usage;
}

void attach_native_replay(qarn::Message& message, qarn::NativeContext::Family family,
                          std::string model) {
    // The replay is built from wire_output and parts as they are now, so both must be set before
    // this call.
    message.native = qarn::make_native_replay(family, std::move(model), message.wire_output, true,
                                              message.parts);
}

void check_message_limits(const std::vector<qarn::Part>& parts,
                          const qarn::SemanticLimits& limits) {
    // The part count is checked first; then only Text parts add bytes, so thinking and tool parts
    // never count toward max_content_bytes.
    if (parts.size() > limits.max_parts) {
        throw ReplyLimitExceeded("The reply message has more than " +
                                 std::to_string(limits.max_parts) + " parts");
    }
    std::uint64_t content_bytes = 0;
    for (const auto& part : parts) {
        if (const auto* text = std::get_if<qarn::Text>(&part)) content_bytes += text->value.size();
    }
    if (content_bytes > limits.max_content_bytes) {
        throw ReplyLimitExceeded("The reply message has more than " +
                                 std::to_string(limits.max_content_bytes) + " bytes of content");
    }
}

}  // namespace brindlax::llm
