/*
 * Decides whether a failed provider call is tried again and after how long, and meters those
 * retries with a shared token bucket. retry_delay applies the checks in order: policy enabled and
 * attempts left, retry class, billing risk, then a backoff raised to any provider hint, and
 * finally the deadline. RetryBudget::take is the separate gate a caller asks once retry_delay has
 * allowed a retry.
 */
#include "retry_schedule.hpp"

#include <algorithm>

namespace brindlax::llm {
namespace {

using std::chrono::milliseconds;

bool billing_allows_retry(qarn::RetrySafety safety, const qarn::runtime::RetryPolicy& policy) {
    switch (safety) {
        case qarn::RetrySafety::NotSent:
        case qarn::RetrySafety::RejectedBeforeOutput:
            return true;
        case qarn::RetrySafety::PossiblyAccepted:
            // A possibly accepted request may already have been billed, so it is retried only when
            // the policy accepts that risk.
            return policy.allow_duplicate_billing_risk;
        case qarn::RetrySafety::OutputObserved:
            break;
    }
    return false;
}

milliseconds backoff(const qarn::runtime::RetryPolicy& policy, std::uint32_t attempts_made) {
    const milliseconds cap = std::max(policy.max_delay, milliseconds(0));
    milliseconds delay = std::max(policy.base_delay, milliseconds(0));
    // Example: base 100 ms, max 1000 ms. One attempt gives 100 ms, three give 400 ms, and five or
    // more give 1000 ms. The loop stops at the cap, so large attempt counts never overflow the
    // delay.
    for (std::uint32_t doubling = 1; doubling < attempts_made && delay < cap; ++doubling) {
        delay *= 2;
    }
    return std::min(delay, cap);
}

}  // namespace

std::optional<milliseconds> retry_delay(const qarn::Error& failure,
                                        const qarn::runtime::RetryPolicy& policy,
                                        std::uint32_t attempts_made,
                                        std::chrono::steady_clock::time_point deadline) {
    // A max_attempts of 0 counts as 1, so such a policy never retries.
    const std::uint32_t max_attempts = std::max<std::uint32_t>(policy.max_attempts, 1);
    if (!policy.enabled || attempts_made >= max_attempts) return std::nullopt;
    if (failure.retry_class == qarn::RetryClass::Never) return std::nullopt;
    if (!billing_allows_retry(failure.retry_safety, policy)) return std::nullopt;
    milliseconds delay = backoff(policy, attempts_made);
    if (failure.retry_after_ms) {
        if (*failure.retry_after_ms > std::max(policy.max_delay, milliseconds(0))) {
            return std::nullopt;
        }
        // A hint never shortens the backoff; it can only lengthen it up to max_delay.
        delay = std::max(delay, *failure.retry_after_ms);
    }
    // Compared as durations: adding a long hint to the clock could overflow it.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || delay >= std::chrono::duration_cast<milliseconds>(deadline - now)) {
        return std::nullopt;
    }
    return delay;
}

RetryBudget::RetryBudget(std::uint64_t capacity, double per_second)
    : capacity_(static_cast<double>(capacity)),
      per_second_(std::max(per_second, 0.0)),
      available_(capacity_),
      refilled_(std::chrono::steady_clock::now()) {}

bool RetryBudget::take() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Tokens refill by elapsed time but never past capacity. Example: capacity 10, 0.5 per second,
    // empty, 4 s later gives 2 tokens.
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    available_ = std::min(capacity_, available_ + seconds * per_second_);
    refilled_ = now;
    if (available_ < 1.0) return false;
    available_ -= 1.0;
    return true;
}

}  // namespace brindlax::llm
