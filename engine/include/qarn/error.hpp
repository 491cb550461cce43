#pragma once

// How a failed provider call is classified, and whether it may be tried again.

#include <cstdint>

namespace qarn {

enum class ErrorKind : std::int32_t {
    InvalidConfig = 0,
    InvalidRequest = 1,
    Unsupported = 2,
    Transport = 3,
    ProtocolCorrupt = 4,
    Truncated = 5,
    RemoteFailure = 6,
    Cancelled = 7,
    DeadlineExceeded = 8,
    ResourceLimit = 9,
    Misuse = 10,
    ReplayIneligible = 11,
    Authentication = 12,
    Permission = 13,
    NotFound = 14,
    RateLimited = 15,
    QuotaExhausted = 16,
    LimitUnknown = 17,
    Overloaded = 18
};

// When a retry can help.
enum class RetryClass : std::int32_t { Never = 0, Transient = 1, AfterReset = 2, Unknown = 3 };

// How far the request got, which decides whether repeating it could act twice.
enum class RetrySafety : std::int32_t {
    NotSent = 0,
    PossiblyAccepted = 1,
    RejectedBeforeOutput = 2,
    OutputObserved = 3
};

}  // namespace qarn
