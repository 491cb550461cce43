#pragma once

// Hands a call's stream events to the request's observer, within the request's observer limits.
//
// The limits bound what the observer is handed: max_events the number of events, max_bytes the
// text they carry (the bytes of part deltas and the snapshots of part seals). An event that
// would pass a limit is not delivered. Once the observer has failed, by throwing or by reaching
// a limit, it is never called again.

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/provider_observer.hpp"
#include "brindlax/provider_observer_limits.hpp"
#include "qarn/error.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::llm {

// The observer failed: kind is Cancelled when it threw (its exception is the cause) and
// ResourceLimit when an event would have passed a limit.
class ObserverFailed : public std::runtime_error {
  public:
    ObserverFailed(qarn::ErrorKind kind, const std::string& message, std::exception_ptr cause)
        : std::runtime_error(message), kind_(kind), cause_(std::move(cause)) {}

    qarn::ErrorKind kind() const noexcept { return kind_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

  private:
    qarn::ErrorKind kind_;
    std::exception_ptr cause_;
};

class ObserverGate {
  public:
    ObserverGate(ProviderObserver observer, ProviderObserverLimits limits)
        : observer_(std::move(observer)), limits_(limits) {}

    // Throws ObserverFailed; does nothing without an observer or once it has failed.
    void deliver(const qarn::StreamEvent& event);

  private:
    ProviderObserver observer_;
    ProviderObserverLimits limits_;
    std::uint64_t events_ = 0;
    std::uint64_t bytes_ = 0;
    bool failed_ = false;
};

}  // namespace brindlax::llm
