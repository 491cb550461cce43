#pragma once

#include <cstdint>

namespace qarn {

// Bounds on the content of provider messages, checked while they are decoded.
struct SemanticLimits {
    std::uint64_t max_parts = 1024;              // parts in one message
    std::uint64_t max_content_bytes = 16777216;  // content bytes of one message
    std::uint64_t max_tool_bytes = 1048576;      // one tool call's arguments or result
    std::uint64_t max_json_depth = 64;           // nesting of JSON values in a message
};

}  // namespace qarn
