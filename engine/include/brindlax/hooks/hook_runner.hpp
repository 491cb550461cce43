#pragma once

// The mandatory hook runner: carries out the hooks that fire for one event, one after another in
// firing order, each through the host's executor, journaling every invocation and attempt.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/hooks/hook_execution.hpp"
#include "brindlax/hooks/hook_journal.hpp"
#include "brindlax/hooks/hook_registry.hpp"

namespace brindlax {

// A hook whose failure stops the run: how its last attempt ended.
struct HookBlock {
    HookInvocation invocation;
    HookExecutionReceipt receipt;
};

class MandatoryHookRunner {
  public:
    // An idempotent hook is tried up to this many times; a non-idempotent one once.
    static constexpr std::uint32_t kMaxIdempotentAttempts = 3;

    MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                        std::shared_ptr<const HookRegistry> registry, HookExecutor executor,
                        std::string name);

    // Runs every hook of `phase` that matches `event`. An attempt that fails, throws or takes
    // longer than `time_limit` is repeated while the hook is idempotent, attempts remain and the
    // context's cancel token is not cancelled. Returns the first BlockingMandatory, FailClosed
    // hook that failed for good, after which no further hook runs; RunFailed and RunCancelled
    // have no boundary left to hold, so there every hook runs and none blocks.
    //
    // A time limit cannot interrupt an executor that never yields (a synchronous callback): its
    // attempt ends when the callback returns, and counts as TimedOut if that was too late.
    asio::awaitable<std::optional<HookBlock>> run(HookPhase phase, const RuntimeEvent& event,
                                                  std::chrono::milliseconds time_limit,
                                                  const ToolExecutionContext& context);

    const HookRegistry& registry() const noexcept { return *registry_; }
    const HookJournal& journal() const noexcept { return *journal_; }
    const std::string& name() const noexcept { return name_; }

  private:
    HookInvocation invoke(const HookDefinition& definition, const RuntimeEvent& event);
    asio::awaitable<HookExecutionReceipt> attempt(const HookInvocation& invocation,
                                                  const RuntimeEvent& event, std::uint32_t number,
                                                  std::chrono::milliseconds time_limit,
                                                  const ToolExecutionContext& context);

    std::shared_ptr<HookJournal> journal_;
    std::shared_ptr<const HookRegistry> registry_;
    HookExecutor executor_;
    std::string name_;
    std::atomic<std::uint64_t> firings_{0};
};

}  // namespace brindlax
