#pragma once

// The token usage of one provider call: what the provider reported, what was derived from it,
// and how far and how consistently the report came.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qarn {

// Where a count comes from: the provider reported it, or it was derived from other counts.
enum class Evidence : std::int32_t { Reported = 0, Derived = 1 };

// How far a call's usage report has come.
enum class UsageStage : std::int32_t { Missing = 0, Partial = 1, Final = 2 };

// Whether the counts of one report agree with one another.
enum class UsageQuality : std::int32_t { Consistent = 0, Inconsistent = 1 };

// One token count and where it came from.
struct Count {
    std::uint64_t value = 0;
    Evidence evidence = Evidence::Reported;
};

// Two sources disagreed about one counter; detail says how.
struct UsageConflict {
    std::string counter;
    std::string detail;
};

// The counts of one call. A counter the provider said nothing about stays empty: empty is not
// zero.
struct Usage {
    std::optional<Count> input_total;
    std::optional<Count> output_total;
    std::optional<Count> total;
    std::optional<Count> provider_reported_total;
    std::optional<Count> input_uncached;
    std::optional<Count> cache_read;
    std::optional<Count> cache_write;
    std::optional<Count> reasoning;
    // Provider-specific counters, by the provider's own name.
    std::map<std::string, Count> extra;
    UsageStage stage = UsageStage::Missing;
    UsageQuality quality = UsageQuality::Consistent;
    std::vector<UsageConflict> conflicts;
};

// One optional counter of Usage, by name.
struct UsageCounter {
    const char* name;
    std::optional<Count> Usage::*member;
};

// The eight optional counters, in declaration order.
inline constexpr std::array<UsageCounter, 8> kUsageCounters{{
    {"input_total", &Usage::input_total},
    {"output_total", &Usage::output_total},
    {"total", &Usage::total},
    {"provider_reported_total", &Usage::provider_reported_total},
    {"input_uncached", &Usage::input_uncached},
    {"cache_read", &Usage::cache_read},
    {"cache_write", &Usage::cache_write},
    {"reasoning", &Usage::reasoning},
}};

}  // namespace qarn
