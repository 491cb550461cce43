#pragma once

// Provider calls that fail after producing an outcome throw one of these, so the caller gets the
// outcome (what the call produced, with its usage) together with the failure that stopped it.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "qarn/error.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {

class ProviderOutcomeError : public std::runtime_error {
  public:
    // outcome and cause may each be empty.
    ProviderOutcomeError(const std::string& message, qarn::SharedOutcome outcome,
                         std::exception_ptr cause)
        : std::runtime_error(message), outcome_(std::move(outcome)), cause_(std::move(cause)) {}

    const qarn::SharedOutcome& outcome() const noexcept { return outcome_; }
    const std::exception_ptr& cause() const noexcept { return cause_; }

  private:
    qarn::SharedOutcome outcome_;
    std::exception_ptr cause_;
};

// A provider-event observer failed while the call ran; error_kind classifies the failure.
class ProviderObserverError : public ProviderOutcomeError {
  public:
    ProviderObserverError(const std::string& message, qarn::SharedOutcome outcome,
                          std::exception_ptr cause, qarn::ErrorKind error_kind)
        : ProviderOutcomeError(message, std::move(outcome), std::move(cause)),
          error_kind_(error_kind) {}

    qarn::ErrorKind error_kind() const noexcept { return error_kind_; }

  private:
    qarn::ErrorKind error_kind_;
};

// The tokens a call used could not be settled against the run's budget. dispatch_error is the
// failure of the call itself, when it failed too (may be empty).
class ProviderBudgetSettlementError : public ProviderOutcomeError {
  public:
    ProviderBudgetSettlementError(const std::string& message, qarn::SharedOutcome outcome,
                                  std::exception_ptr cause, std::exception_ptr dispatch_error)
        : ProviderOutcomeError(message, std::move(outcome), std::move(cause)),
          dispatch_error_(std::move(dispatch_error)) {}

    const std::exception_ptr& dispatch_error() const noexcept { return dispatch_error_; }

  private:
    std::exception_ptr dispatch_error_;
};

}  // namespace brindlax
