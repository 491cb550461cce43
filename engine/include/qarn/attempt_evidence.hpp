#pragma once

// What is known about how far one provider call got on the transport. It decides whether a
// repeat could make the provider act twice, and whether earlier usage may have gone uncounted.

#include <cstdint>

namespace qarn {

struct AttemptEvidence {
    bool request_may_have_left = false;  // some of the request may have reached the provider
    std::int64_t request_body_bytes = 0;
    bool response_head_seen = false;
    std::uint32_t transport_internal_resends = 0;  // resends the transport made on its own
    std::uint32_t attempts = 0;
    bool prior_usage_unknown = false;  // an earlier attempt may have used tokens nobody counted
};

}  // namespace qarn
