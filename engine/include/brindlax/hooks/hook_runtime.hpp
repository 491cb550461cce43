#pragma once

// The hook runtime: what the graph engine (and any other host of runs) fires phases through.
//
//     if (runtime.handles(HookPhase::BeforeProviderRequest))
//         co_await runtime.fire(HookPhase::BeforeProviderRequest, event, context);
//
// fire() runs the matching hooks (hook_runner.hpp) under the runtime's time limit per attempt and
// throws HookBoundaryBlocked when a BlockingMandatory, FailClosed hook failed for good: the caller
// must then not pass the boundary (send the request, run the tool, publish the result). A
// runtime is immutable once built and may fire from any number of threads at once.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "brindlax/hooks/hook_runner.hpp"

namespace brindlax {

// A mandatory hook refused to let a run pass a boundary. The message names the phase, the
// definition, its target, the number of attempts and how the last one ended.
class HookBoundaryBlocked : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class HookRuntime {
  public:
    // Throws std::invalid_argument "Hook timeout_ms must be positive" for a time limit of 0 or
    // less.
    HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);

    bool handles(HookPhase phase) const { return runner_->registry().handles(phase); }
    asio::awaitable<void> fire(HookPhase phase, RuntimeEvent event,
                               ToolExecutionContext context = {}) const;

    std::chrono::milliseconds timeout() const noexcept { return timeout_; }
    const MandatoryHookRunner& runner() const noexcept { return *runner_; }

  private:
    std::shared_ptr<MandatoryHookRunner> runner_;
    std::chrono::milliseconds timeout_;
};

// The event type each phase's events carry, e.g. "provider.request" for BeforeProviderRequest.
std::string_view runtime_event_type(HookPhase phase);

}  // namespace brindlax
