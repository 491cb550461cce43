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

// Native replay (src/qarn/native_replay.cpp).
//
// The payload of a message that a provider of `family` and `model` returned with `parts`, read
// from `items`. It is replay eligible when it is complete, has items and the family takes its
// wire turns back as they came (every family but openai.chat).
std::shared_ptr<const NativeReplayPayload> make_native_replay(NativeContext::Family family,
                                                              std::string model,
                                                              SharedDocument items, bool complete,
                                                              const std::vector<Part>& parts);

// The items a request to `family` sends in place of the message's parts: those of its payload
// when the payload is complete, replay eligible, of that family, and the message still holds
// the parts the payload was made for (a message whose parts were changed is sent as its parts
// say). Null otherwise.
const json::Value* replay_items(const Message& message, NativeContext::Family family);

}  // namespace qarn
