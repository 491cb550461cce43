#pragma once

// Why a provider stopped generating.

#include <cstdint>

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

}  // namespace qarn
