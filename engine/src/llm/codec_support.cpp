#include "codec_support.hpp"

#include <array>
#include <memory>
#include <utility>

namespace brindlax::llm {
namespace {

constexpr std::array<std::pair<std::string_view, qarn::StopKind>, 10> kStopKinds = {{
    {"EndTurn", qarn::StopKind::EndTurn},
    {"ToolUse", qarn::StopKind::ToolUse},
    {"MaxTokens", qarn::StopKind::MaxTokens},
    {"StopSequence", qarn::StopKind::StopSequence},
    {"ContentFilter", qarn::StopKind::ContentFilter},
    {"Refusal", qarn::StopKind::Refusal},
    {"PauseTurn", qarn::StopKind::PauseTurn},
    {"ContextLimit", qarn::StopKind::ContextLimit},
    {"MalformedCall", qarn::StopKind::MalformedCall},
    {"Unknown", qarn::StopKind::Unknown},
}};

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Why `arguments` are not a usable JSON object; Other for anything but the named cases.
qarn::InvalidReason why_unreadable(std::string_view arguments, const qarn::SemanticLimits& limits,
                                   ArgumentsEnd end) {
    if (end != ArgumentsEnd::Complete) return qarn::InvalidReason::Truncated;
    if (blank(arguments)) return qarn::InvalidReason::Empty;
    if (arguments.size() > limits.max_tool_bytes) return qarn::InvalidReason::Other;
    try {
        qarn::json::parse(arguments, {arguments.size(), arguments.size()});
    } catch (const qarn::json::ParseError&) {
        return qarn::InvalidReason::NotJson;
    }
    return qarn::InvalidReason::DepthExceeded;  // it is JSON, so only its nesting was refused
}

}  // namespace

qarn::Part tool_call_part(ToolCallHead head, std::string_view arguments,
                          const qarn::SemanticLimits& limits, ArgumentsEnd end) {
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

qarn::StopReason stop_reason(const qarn::descriptor::FamilyRules& family, std::string_view raw) {
    qarn::StopReason reason;
    reason.raw = std::string(raw);
    const auto rule = family.stop_reasons.find(reason.raw);
    if (rule == family.stop_reasons.end()) return reason;
    for (const auto& [name, kind] : kStopKinds) {
        if (name == rule->second) reason.kind = kind;
    }
    return reason;
}

qarn::SharedDocument shared_document(qarn::json::Value value) {
    return std::make_shared<const qarn::json::Document>(std::move(value));
}

}  // namespace brindlax::llm
