#pragma once

#include <cstdint>

#include "qarn/runtime/semantic_limits.hpp"
#include "qarn/transport/sse_limits.hpp"

namespace qarn::runtime {

// Bounds a provider runtime keeps to while it serves requests.
struct Limits {
    std::uint64_t max_operations = 256;        // requests in flight at once
    std::uint64_t queued_body_chunks = 16;     // response chunks waiting for the consumer
    std::uint64_t queued_body_bytes = 262144;  // bytes of those chunks
    std::uint64_t max_response_bytes = 16777216;
    std::uint64_t max_error_bytes = 65536;  // body of an error response kept for its message
    SemanticLimits semantic;
    transport::SseLimits sse;
};

}  // namespace qarn::runtime
