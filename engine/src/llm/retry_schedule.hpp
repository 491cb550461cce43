#pragma once

// When a failed provider call is tried again, and after how long.
//
// A retry needs the request's retry policy to be enabled, an attempt left, an error whose retry
// class is not Never, and a request that cannot have been billed already: one that was not
// sent or was rejected before any output, or (only with allow_duplicate_billing_risk) one that
// may have been accepted. A reply whose output was already seen is never retried. The delay
// doubles from base_delay with every retry up to max_delay; a longer retry hint from the
// provider is honoured, and one beyond max_delay, like a delay that would end past the deadline,
// ends the call instead. Negative delays count as 0.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "brindlax/fork_safety.hpp"
#include "qarn/error.hpp"
#include "qarn/runtime/retry_policy.hpp"

namespace brindlax::llm {

// The delay before trying again after `attempts_made` attempts, or nothing when the call ends.
std::optional<std::chrono::milliseconds> retry_delay(
    const qarn::Error& failure, const qarn::runtime::RetryPolicy& policy,
    std::uint32_t attempts_made, std::chrono::steady_clock::time_point deadline);

// The retries a provider may spend: a bucket of `capacity` tokens that refills at `per_second`,
// shared by all the provider's calls, so a failing service is not hammered by every caller at
// once.
class RetryBudget {
  public:
    RetryBudget(std::uint64_t capacity, double per_second);

    // Takes one token; false when none is left.
    bool take();

  private:
    ForkSafeMutex mutex_;
    double capacity_;
    double per_second_;
    double available_;
    std::chrono::steady_clock::time_point refilled_;
};

}  // namespace brindlax::llm
