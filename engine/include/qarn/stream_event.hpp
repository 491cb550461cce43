#pragma once

// The vocabulary of a provider's response stream.

#include <cstdint>

namespace qarn {

// The kinds of part a stream can open. Tool results, invalid tool calls and images never arrive
// as streamed parts.
enum class PartKind : std::int32_t {
    Text = 0,
    Refusal = 1,
    ToolCall = 2,
    Thinking = 3,
    RedactedThinking = 4,
    ServerToolResult = 5,
    Reasoning = 6,
    Opaque = 7,
    Thought = 8
};

// Which text of an open part a delta extends: its content or its signature.
enum class DeltaChannel : std::int32_t { Content = 0, Signature = 1 };

}  // namespace qarn
