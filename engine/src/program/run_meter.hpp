#pragma once

// What one attempt of a program run spends, held against the run's limits. Every core run of the
// attempt (the entry and its children) counts into the same meter; a limit that is passed stops
// the attempt: the meter keeps why and cancels the attempt's token, so the graph runs end before
// their next step and in-flight provider calls are cut short.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/cancel_token.hpp"
#include "brindlax/json.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/run_budget.hpp"
#include "brindlax/usage_accumulator.hpp"

namespace brindlax::program::detail {

// Why an attempt stopped before it ended by itself.
struct StopReason {
    ProgramTerminalStatus status = ProgramTerminalStatus::Cancelled;
    std::string code;  // "cancelled", "budget_exhausted" or "timed_out"
    std::string message;
    json witness;  // {"budget": <field>, "limit": n} for a limit; {"by": ...} for a cancel
};

// Why an attempt that passed its wall-time limit of `limit` ms stopped.
StopReason timed_out_reason(std::uint64_t limit);

// What a run has spent: its usage, and the counts that its usage record does not show.
struct Spending {
    ProgramUsage usage;
    std::uint64_t children = 0;
    std::uint64_t dynamic_compiles = 0;
    std::uint32_t child_depth = 0;  // the deepest child run so far
};

// Limits of 0 set none.
class RunMeter {
  public:
    // The attempt starts now; `before` is what earlier attempts of the run spent.
    RunMeter(RunBudget limits, Spending before, const asio::any_io_executor& executor);

    const std::shared_ptr<graph::CancelToken>& cancel_token() const { return cancel_token_; }
    // Where the attempt's model nodes add the usage of their provider calls.
    const std::shared_ptr<UsageAccumulator>& provider_usage() const { return provider_usage_; }
    // When the wall-time limit passes, if there is one.
    std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }
    bool deadline_passed() const;
    // The token ceiling for the attempt's model nodes: what is left of the limit (at least 1),
    // or 0 without one.
    std::uint64_t model_token_ceiling() const;

    // The first reason wins and cancels the token; true when this call stopped the attempt.
    bool stop(StopReason reason);
    std::optional<StopReason> stop_reason() const;
    // Throws graph::CancelledException naming `where` when the attempt has stopped.
    void throw_if_stopped(const std::string& where) const;

    // Each counts one more, unless that would pass the limit: then it stops the attempt
    // (BudgetExhausted) and throws graph::CancelledException. A stopped attempt throws at once.
    void count_step();
    void count_operation();
    void count_child(std::uint32_t depth);
    void count_dynamic_compile();
    // Stops the attempt (BudgetExhausted) once its model tokens have passed the limit.
    void check_tokens();

    // A node execution's turn: while the concurrency limit is reached, taking one waits until
    // another is given back. Giving back happens when the Slot goes.
    class Slot {
      public:
        Slot() = default;
        explicit Slot(RunMeter* meter) : meter_(meter) {}
        Slot(Slot&& other) noexcept : meter_(std::exchange(other.meter_, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot();

      private:
        RunMeter* meter_ = nullptr;
    };
    asio::awaitable<Slot> take_slot();

    // A node that finished, for the run's execution trace.
    void record(std::string entry);
    std::vector<std::string> trace() const;

    // Everything the run has spent, earlier attempts included.
    Spending spent() const;
    // What is left of each limit (0 for a limit that is not set); max_concurrency is the limit
    // itself.
    RunBudget remaining() const;
    const RunBudget& limits() const { return limits_; }

  private:
    using SlotChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

    [[noreturn]] void exhaust(const char* budget, std::uint64_t limit, const std::string& what);
    // Counts one more on `counter` (a member of spent_), unless that passes `limit` together
    // with `before`: then the attempt is exhausted.
    void count(std::uint64_t& counter, std::uint64_t before, std::uint64_t limit,
               const char* budget, const char* what);
    void give_back_slot();

    const RunBudget limits_;
    const Spending before_;
    const std::chrono::steady_clock::time_point started_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::shared_ptr<graph::CancelToken> cancel_token_ = std::make_shared<graph::CancelToken>();
    std::shared_ptr<UsageAccumulator> provider_usage_ = std::make_shared<UsageAccumulator>();
    std::unique_ptr<SlotChannel> slots_;  // null without a concurrency limit
    std::atomic<std::uint32_t> running_{0};

    mutable std::mutex mutex_;  // guards the members below
    std::optional<StopReason> stop_reason_;
    Spending spent_;  // in this attempt; usage.wall_time_ms and model_tokens stay 0 here
    std::vector<std::string> trace_;
};

}  // namespace brindlax::program::detail
