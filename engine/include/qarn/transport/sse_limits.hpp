#pragma once

#include <cstdint>

namespace qarn::transport {

// Bounds on what a server-sent-event reader holds; a stream that passes any of them is cut off.
// They bound memory, not a stream's length: a stream of any number of events within them is read.
struct SseLimits {
    std::uint64_t max_line_bytes = 1048576;    // one line
    std::uint64_t max_event_bytes = 1048576;   // one event's data
    std::uint64_t max_total_bytes = 16777216;  // all held at once: the open event and line
};

}  // namespace qarn::transport
