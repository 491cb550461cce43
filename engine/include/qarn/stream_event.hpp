#pragma once

// The vocabulary of a provider's response stream, and the events a provider call reports while it
// runs: a generation begins, messages and their parts open, part bytes arrive in deltas, parts and
// messages are sealed, usage grows, the call stops, commits or fails.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qarn/content_parts.hpp"
#include "qarn/error.hpp"
#include "qarn/message.hpp"
#include "qarn/native_context.hpp"
#include "qarn/raw_wire.hpp"
#include "qarn/stop_reason.hpp"
#include "qarn/usage.hpp"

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

// The id of a message or part, local to one stream.
struct LocalId {
    std::uint32_t value = 0;
};

// What a part announces about itself when it opens.
struct PartHeader {
    std::string wire_id;  // the part's id on the provider's wire
    std::string name;     // a tool call's name, for example
    ToolCallKind tool_kind = ToolCallKind::ClientExecuted;
    std::string wire_type;
    SharedDocument wire_metadata;
};

struct Begin {
    std::string generation;  // the provider's id of the generation
};

struct MessageBegin {
    LocalId message;
    std::optional<std::string> vendor_id;  // the provider's id of the message, if it gave one
    Role role = Role::Assistant;
    std::shared_ptr<const NativeContext> native_context;
};

struct PartBegin {
    LocalId message;
    LocalId part;
    PartKind kind = PartKind::Text;
    PartHeader header;
    std::uint64_t order = 0;  // the part's position among the message's parts
};

// Bytes that extend an open part. The bytes are a view into the stream's buffer: valid only
// while the observer runs, so an observer that keeps them copies them.
struct PartDelta {
    LocalId part;
    PartKind kind = PartKind::Text;
    std::string_view bytes;
    DeltaChannel channel = DeltaChannel::Content;
};

// A part is complete. The snapshot, when the provider supplies the whole part's text, is a view
// valid only while the observer runs, like a delta's bytes.
struct PartSeal {
    LocalId part;
    std::optional<std::string_view> snapshot;
    SharedDocument wire_metadata;
};

struct MessageSeal {
    LocalId message;
    SharedDocument wire_output;
};

struct UsageUpdate {
    Usage snapshot;  // the usage so far, not an increment
};

struct Stop {
    StopReason reason;
};

// The provider has committed to the response; evidence says what showed it.
struct Commit {
    std::string evidence;
};

struct Fail {
    Error error;
};

// The response around the messages, as the provider sent it.
struct ResponseEnvelope {
    SharedDocument payload;
};

// One event of a provider call. The order of the alternatives is fixed: code that names events
// by position relies on it.
using StreamEvent = std::variant<Begin, MessageBegin, PartBegin, PartDelta, PartSeal, MessageSeal,
                                 UsageUpdate, Stop, Commit, Fail, RawWire, ResponseEnvelope>;

}  // namespace qarn
