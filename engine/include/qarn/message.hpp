#pragma once

// The native provider message: a role, an id and an ordered list of parts, as close to what the
// provider sent or will receive as a typed value can be.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qarn/content_parts.hpp"
#include "qarn/image.hpp"
#include "qarn/native_replay.hpp"
#include "qarn/tool_result.hpp"

namespace qarn {

enum class Role : std::int32_t { System = 0, Developer = 1, User = 2, Assistant = 3, Tool = 4 };

// One part of a message. The order of the alternatives is the order in which a value of unknown
// kind is matched against them.
using Part = std::variant<Text, Refusal, ToolCall, InvalidToolCall, Thinking, RedactedThinking,
                          ServerToolResult, ToolResult, Reasoning, Opaque, Image, Thought>;

struct Message {
    std::string id;
    Role role = Role::Assistant;
    std::vector<Part> parts;
    // Attached only by the provider that produced the message; copies of the message share them.
    std::shared_ptr<const NativeReplayPayload> native;
    SharedDocument wire_output;
};

}  // namespace qarn
