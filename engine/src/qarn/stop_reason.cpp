/*
 * Maps stop-kind names to StopKind values and lists every known name, both from one fixed table.
 */
#include "qarn/stop_reason.hpp"

#include <array>
#include <utility>

namespace qarn {
namespace {

// Table order sets the order stop_kind_names lists; a kind missing here can be neither parsed nor
// listed.
constexpr std::array<std::pair<std::string_view, StopKind>, 10> kNames = {{
    {"EndTurn", StopKind::EndTurn},
    {"ToolUse", StopKind::ToolUse},
    {"MaxTokens", StopKind::MaxTokens},
    {"StopSequence", StopKind::StopSequence},
    {"ContentFilter", StopKind::ContentFilter},
    {"Refusal", StopKind::Refusal},
    {"PauseTurn", StopKind::PauseTurn},
    {"ContextLimit", StopKind::ContextLimit},
    {"MalformedCall", StopKind::MalformedCall},
    {"Unknown", StopKind::Unknown},
}};

}  // namespace

// Exact, case-sensitive match; an unmatched or empty name gives nullopt, never StopKind::Unknown.
std::optional<StopKind> stop_kind_named(std::string_view name) {
    for (const auto& [known, kind] : kNames) {
        if (known == name) return kind;
    }
    return std::nullopt;
}

// The first two entries give "EndTurn, ToolUse"; separators go only between names.
std::string stop_kind_names() {
    std::string names;
    for (const auto& [name, kind] : kNames) {
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names;
}

}  // namespace qarn
