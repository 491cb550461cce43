#pragma once

// The token usage of a run, shared by the run and its host.
//
// Two things are kept apart: the provider reports themselves, merged into one nullable
// aggregate, and the conservative figures a token budget is measured against (`charged` by
// final reports, `reserved` by budget-aware nodes before a call).
//
// Nullable means that a counter a report left out is unknown, not zero: a merged counter is
// known only while every merged report knew it, and once unknown it stays unknown.
//
// Every operation locks the accumulator's own mutex and calls nothing else while it holds it,
// so the engine's threads may add while a host reads.

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "qarn/usage.hpp"

namespace brindlax {

class UsageAccumulator {
  public:
    // A copy of the budget figures and the aggregate, taken at one moment.
    struct AuthoritySnapshot {
        std::uint64_t charged = 0;
        std::uint64_t reserved = 0;
        std::vector<std::string> provider_effects;  // sorted by byte-wise comparison
        qarn::Usage reports;                        // the empty report until one was merged
        bool has_report = false;
    };

    // Merges the report into the aggregate, then charges it: a final, consistent report that
    // knows its input and output totals charges the largest of their sum, `total` and
    // `provider_reported_total`, unless a total is smaller than that sum. Charges saturate.
    void add(const qarn::Usage& report);
    // Merges the report without charging it.
    void observe(const qarn::Usage& report);

    qarn::Usage snapshot() const;
    AuthoritySnapshot authority_snapshot() const;
    // charged + reserved, saturating.
    std::uint64_t total_tokens_wide() const;

    // Budget-aware nodes hold tokens in reservation before a provider call and give them back
    // once the call's report has been charged. Both saturate instead of wrapping.
    void reserve(std::uint64_t tokens);
    void release(std::uint64_t tokens);
    // Reserves `tokens` only when charged + reserved + tokens stays within `ceiling`, as one
    // step, so that concurrent calls cannot pass the ceiling together. False when it would pass.
    bool try_reserve(std::uint64_t tokens, std::uint64_t ceiling);
    // Settles a reservation of `reserved` tokens with the report of the call it was made for,
    // as one step: merges and charges the report as add() does, then gives the reservation back.
    // When the report charges nothing (unknown or partial usage) and the call may have reached
    // the provider, the reservation stays instead, standing for the usage nobody reported.
    void settle(std::uint64_t reserved, const qarn::Usage& report, bool may_have_used_tokens);
    // Names a provider side effect (for example a dispatched request) the budget has seen.
    void record_provider_effect(std::string effect);
    // For a recorded replay bank: from now on add() and observe() throw std::logic_error
    // "Recorded replay bank is observation-only"; snapshots keep working.
    void make_observation_only();

  private:
    void merge(const qarn::Usage& report);   // with mutex_ held
    bool charge(const qarn::Usage& report);  // with mutex_ held; false when nothing was charged

    mutable ForkSafeMutex mutex_;  // guards every member below
    qarn::Usage aggregate_;
    bool has_report_ = false;
    bool observation_only_ = false;
    std::uint64_t charged_ = 0;
    std::uint64_t reserved_ = 0;
    std::unordered_set<std::string> provider_effects_;
};

}  // namespace brindlax
