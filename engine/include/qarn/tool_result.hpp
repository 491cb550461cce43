#pragma once

// Tool results inside native provider messages: those the provider produced itself and those
// the host sends back for a call the model requested.

#include <optional>
#include <string>

#include "qarn/content_parts.hpp"

namespace qarn {

// The result of a tool the provider ran on its side (ToolCallKind::ServerExecuted).
struct ServerToolResult {
    std::string tool_use_id;
    std::string wire_type;
    SharedDocument content;
};

// The host's own record of running a tool: what ran, how it ended, and whether it may be retried.
struct ToolResultHostMetadata {
    std::string name;
    std::string status;
    bool retryable = false;
    bool effect_uncertain = false;
};

// The answer the host returns for one client-executed tool call.
struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool is_error = false;
    std::optional<ToolResultHostMetadata> host;
};

}  // namespace qarn
