#pragma once

#include <chrono>
#include <cstdint>

namespace qarn::runtime {

// Whether and how one provider request is retried. Retries are off until a caller turns them
// on, and a retry that could bill the same request twice needs the caller's explicit consent.
// The delays are kept as given; a negative delay or a base above the maximum is the runtime's
// to interpret.
struct RetryPolicy {
    bool enabled = false;
    bool allow_duplicate_billing_risk = false;
    std::uint32_t max_attempts = 3;  // the first attempt included
    std::chrono::milliseconds base_delay{100};
    std::chrono::milliseconds max_delay{5000};
};

}  // namespace qarn::runtime
