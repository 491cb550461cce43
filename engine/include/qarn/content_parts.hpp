#pragma once

// The content parts of a native provider message: what a model said, thought or asked to call,
// in the form its provider family gave it. Tool results and images live in their own headers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qarn/json.hpp"

namespace qarn {

// A JSON payload carried verbatim from or to the wire; empty when the field is absent.
using SharedDocument = std::shared_ptr<const json::Document>;

struct Text {
    std::string value;
};

// The model declined to answer; raw_code is the provider's own refusal code, if any.
struct Refusal {
    std::string text;
    std::string raw_code;
};

// Who runs a requested tool call.
enum class ToolCallKind : std::int32_t {
    ClientExecuted = 0,  // the host runs it and answers with a ToolResult
    ServerExecuted = 1,  // the provider runs it and reports a ServerToolResult
    ApprovalRequest = 2  // the provider asks the host to approve a call it will run itself
};

struct ToolCall {
    std::string id;
    std::string name;
    ToolCallKind kind = ToolCallKind::ClientExecuted;
    SharedDocument input;
    std::string wire_type;
    SharedDocument wire_metadata;
};

// Why a tool call the model emitted could not be used.
enum class InvalidReason : std::int32_t {
    Truncated = 0,
    NotJson = 1,
    DuplicateKey = 2,
    DepthExceeded = 3,
    Empty = 4,
    Other = 5
};

// A tool call whose arguments could not be read; raw_fragment keeps what the model sent.
struct InvalidToolCall {
    std::string id;
    std::string name;
    ToolCallKind kind = ToolCallKind::ClientExecuted;
    std::string raw_fragment;
    InvalidReason reason = InvalidReason::Other;
    std::string wire_type;
    SharedDocument wire_metadata;
};

// Visible thinking; the signature lets the provider verify it when it is replayed.
struct Thinking {
    std::string text;
    std::optional<std::string> signature;
};

// Thinking the provider returned only in encrypted form.
struct RedactedThinking {
    std::string data;
};

// A reasoning item with its summaries and, when the provider gives it, encrypted content.
struct Reasoning {
    std::string id;
    std::vector<std::string> summary;
    std::optional<std::string> encrypted_content;
    std::optional<std::string> status;
    std::vector<std::string> content;
};

// A provider block this library has no typed part for, kept so it can be replayed.
struct Opaque {
    std::string wire_type;
    SharedDocument wire_metadata;
};

// Thought summaries with the signature that makes them replayable.
struct Thought {
    std::vector<std::string> summary;
    std::optional<std::string> signature;
};

}  // namespace qarn
