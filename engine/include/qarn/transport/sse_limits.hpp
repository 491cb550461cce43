#pragma once

#include <cstdint>

namespace qarn::transport {

// Bounds on one server-sent-event stream; a stream past any of them is cut off.
struct SseLimits {
    std::uint64_t max_line_bytes = 1048576;    // one line
    std::uint64_t max_event_bytes = 1048576;   // one event's data
    std::uint64_t max_total_bytes = 16777216;  // the whole stream
};

}  // namespace qarn::transport
