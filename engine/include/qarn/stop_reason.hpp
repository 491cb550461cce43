#pragma once

// Why a provider stopped generating.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qarn/content_parts.hpp"

namespace qarn {

enum class StopKind : std::int32_t {
    EndTurn = 0,
    ToolUse = 1,
    MaxTokens = 2,
    StopSequence = 3,
    ContentFilter = 4,
    Refusal = 5,
    PauseTurn = 6,
    ContextLimit = 7,
    MalformedCall = 8,
    Unknown = 9
};

// The kind a policy names with its enumerator's name ("EndTurn", "ToolUse", ...); nothing for
// any other text.
std::optional<StopKind> stop_kind_named(std::string_view name);
// Every such name, in enumerator order, for messages: "EndTurn, ToolUse, ..., Unknown".
std::string stop_kind_names();

struct StopReason {
    StopKind kind = StopKind::Unknown;
    std::string raw;                      // the provider's own word for it
    std::optional<std::string> sequence;  // the stop sequence that matched, if one did
    SharedDocument details;               // anything more the provider said, as it said it
};

}  // namespace qarn
