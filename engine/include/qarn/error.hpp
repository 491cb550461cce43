#pragma once

// How a failed provider call is classified, and whether it may be tried again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "qarn/attempt_evidence.hpp"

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

// One classified failure. The defaults describe a failure nothing is known about: not to be
// retried, and possibly accepted by the provider.
struct Error {
    ErrorKind kind = ErrorKind::RemoteFailure;
    // A message fit to show and log: it never holds credentials or request content.
    std::string safe_message;
    RetryClass retry_class = RetryClass::Never;
    RetrySafety retry_safety = RetrySafety::PossiblyAccepted;
    std::int32_t http_status = 0;  // 0 when no HTTP response was seen
    std::string vendor_code;
    std::optional<std::chrono::milliseconds> retry_after_ms;  // the provider's retry hint
    AttemptEvidence attempt;
};

}  // namespace qarn
