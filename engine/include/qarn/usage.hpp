#pragma once

// How the token usage of a provider call is judged.

#include <cstdint>

namespace qarn {

// Where a count comes from: the provider reported it, or it was derived from other counts.
enum class Evidence : std::int32_t { Reported = 0, Derived = 1 };

// How far a call's usage report has come.
enum class UsageStage : std::int32_t { Missing = 0, Partial = 1, Final = 2 };

// Whether the counts of one report agree with one another.
enum class UsageQuality : std::int32_t { Consistent = 0, Inconsistent = 1 };

}  // namespace qarn
