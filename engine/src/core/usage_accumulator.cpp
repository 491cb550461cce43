/*
 * Folds usage reports into one aggregate and keeps charged and reserved token totals, all under
 * one mutex. `merge` copies the first report whole, then sums each counter only while every report
 * has carried it. `charge` adds only the billable tokens of final, consistent reports.
 * Reservations count against a ceiling until `release` or `settle` drops them. After
 * `make_observation_only`, every call that merges throws.
 */
#include "brindlax/usage_accumulator.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace brindlax {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<std::uint64_t> checked_sum(std::uint64_t a, std::uint64_t b) {
    // Tests for overflow without wrapping: a = max-1 and b = 2 gives nothing.
    if (a > kMax - b) return std::nullopt;
    return a + b;
}

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return checked_sum(a, b).value_or(kMax);
}

// Adds `addend` into `sum`. On overflow the aggregate learns it has lost the counter: the
// caller drops it, and a conflict says why.
bool add_count(qarn::Usage& aggregate, const std::string& name, qarn::Count& sum,
               const qarn::Count& addend) {
    if (auto total = checked_sum(sum.value, addend.value)) {
        // A sum is marked Derived, whatever evidence its parts carried.
        sum = qarn::Count{*total, qarn::Evidence::Derived};
        return true;
    }
    aggregate.quality = qarn::UsageQuality::Inconsistent;
    aggregate.conflicts.push_back({name, "aggregate counter overflow"});
    return false;
}

void merge_counter(qarn::Usage& aggregate, const qarn::UsageCounter& counter,
                   const qarn::Usage& report) {
    auto& sum = aggregate.*counter.member;
    const auto& addend = report.*counter.member;
    if (!sum) return;  // unknown stays unknown
    // If the report lacks the counter or the sum overflows, the aggregate's counter becomes
    // unknown and stays so for all later reports.
    if (!addend || !add_count(aggregate, counter.name, *sum, *addend)) sum.reset();
}

// Keeps only the extra counters every merged report carried.
void merge_extra(qarn::Usage& aggregate, const qarn::Usage& report) {
    for (auto it = aggregate.extra.begin(); it != aggregate.extra.end();) {
        auto addend = report.extra.find(it->first);
        const bool kept = addend != report.extra.end() &&
                          add_count(aggregate, it->first, it->second, addend->second);
        // `erase` returns the next element, so a dropped counter does not skip its neighbour.
        it = kept ? std::next(it) : aggregate.extra.erase(it);
    }
}

qarn::UsageStage merged_stage(qarn::UsageStage a, qarn::UsageStage b) {
    // Final with Final stays Final; any mix, or Partial with Partial, is Partial.
    if (a == b && a != qarn::UsageStage::Partial) return a;
    return qarn::UsageStage::Partial;
}

// The tokens a report charges, or nothing when it is not final, not consistent, does not know
// both totals, or states a total smaller than their sum.
std::optional<std::uint64_t> billable_tokens(const qarn::Usage& report) {
    if (report.stage != qarn::UsageStage::Final ||
        report.quality != qarn::UsageQuality::Consistent || !report.input_total ||
        !report.output_total) {
        return std::nullopt;
    }
    auto sum = checked_sum(report.input_total->value, report.output_total->value);
    if (!sum) return std::nullopt;
    std::uint64_t billable = *sum;
    // A stated total may raise the charge but not undercut the sum: input 100 and output 50 with
    // total 160 bills 160, while total 140 bills nothing.
    for (const auto& stated : {report.total, report.provider_reported_total}) {
        if (!stated) continue;
        if (stated->value < *sum) return std::nullopt;
        billable = std::max(billable, stated->value);
    }
    return billable;
}

}  // namespace

void UsageAccumulator::add(const qarn::Usage& report) {
    std::lock_guard lock(mutex_);
    merge(report);
    charge(report);
}

void UsageAccumulator::observe(const qarn::Usage& report) {
    std::lock_guard lock(mutex_);
    merge(report);
}

qarn::Usage UsageAccumulator::snapshot() const {
    std::lock_guard lock(mutex_);
    return aggregate_;
}

UsageAccumulator::AuthoritySnapshot UsageAccumulator::authority_snapshot() const {
    std::lock_guard lock(mutex_);
    AuthoritySnapshot snapshot{
        charged_, reserved_,
        std::vector<std::string>(provider_effects_.begin(), provider_effects_.end()), aggregate_,
        has_report_};
    // Sorted so the effects come out in the same order whatever order they were recorded in.
    std::sort(snapshot.provider_effects.begin(), snapshot.provider_effects.end());
    return snapshot;
}

std::uint64_t UsageAccumulator::total_tokens_wide() const {
    std::lock_guard lock(mutex_);
    return saturating_sum(charged_, reserved_);
}

void UsageAccumulator::reserve(std::uint64_t tokens) {
    std::lock_guard lock(mutex_);
    reserved_ = saturating_sum(reserved_, tokens);
}

void UsageAccumulator::release(std::uint64_t tokens) {
    std::lock_guard lock(mutex_);
    // The release is clamped at zero: reserved 5 minus 8 leaves 0.
    reserved_ -= std::min(reserved_, tokens);
}

bool UsageAccumulator::try_reserve(std::uint64_t tokens, std::uint64_t ceiling) {
    std::lock_guard lock(mutex_);
    // Ceiling 1000, charged 600, reserved 300 and tokens 150 gives 1050, so nothing is reserved;
    // when the check passes, the total stays within the ceiling, so the addition below cannot
    // overflow.
    const auto total = checked_sum(saturating_sum(charged_, reserved_), tokens);
    if (!total || *total > ceiling) return false;
    reserved_ += tokens;
    return true;
}

void UsageAccumulator::settle(std::uint64_t reserved, const qarn::Usage& report,
                              bool may_have_used_tokens) {
    std::lock_guard lock(mutex_);
    merge(report);
    // `charge` always runs first; the reservation is kept when an uncharged call may have used
    // tokens, so it still counts against the ceiling.
    if (charge(report) || !may_have_used_tokens) reserved_ -= std::min(reserved_, reserved);
}

void UsageAccumulator::record_provider_effect(std::string effect) {
    std::lock_guard lock(mutex_);
    provider_effects_.insert(std::move(effect));
}

void UsageAccumulator::make_observation_only() {
    std::lock_guard lock(mutex_);
    observation_only_ = true;
}

void UsageAccumulator::merge(const qarn::Usage& report) {
    // Throws before anything changes, so `add`, `observe` and `settle` leave the state untouched.
    if (observation_only_) throw std::logic_error("Recorded replay bank is observation-only");
    // The first report is taken as is, including its quality, stage and conflicts.
    if (!has_report_) {
        aggregate_ = report;
        has_report_ = true;
        return;
    }
    // In declaration order, which is also the order their overflow conflicts are appended in.
    for (const auto& counter : qarn::kUsageCounters) merge_counter(aggregate_, counter, report);
    merge_extra(aggregate_, report);
    aggregate_.stage = merged_stage(aggregate_.stage, report.stage);
    // Inconsistent quality is sticky; a later consistent report never clears it.
    if (report.quality == qarn::UsageQuality::Inconsistent)
        aggregate_.quality = qarn::UsageQuality::Inconsistent;
    aggregate_.conflicts.insert(aggregate_.conflicts.end(), report.conflicts.begin(),
                                report.conflicts.end());
}

bool UsageAccumulator::charge(const qarn::Usage& report) {
    const auto billable = billable_tokens(report);
    if (billable) charged_ = saturating_sum(charged_, *billable);
    return billable.has_value();
}

}  // namespace brindlax
