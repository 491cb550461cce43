/*
 * Meters one attempt of a run. Counters live in spent_ under a mutex, and each is compared with
 * what earlier attempts spent (before_) added in. Counting and stopping meet in stop(), which
 * keeps the first StopReason and cancels the token; the count functions then throw
 * graph::CancelledException so that the calling step or node ends. Wall time and model tokens are
 * not counted in spent_: spent() derives them from the start time and the provider usage
 * accumulator. The concurrency limit is a channel of that capacity, where taking a slot sends into
 * the channel and giving one back receives from it.
 */
#include "run_meter.hpp"

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <limits>

#include "brindlax/graph/errors.hpp"

namespace brindlax::program::detail {
namespace {

// Clamps at the maximum instead of wrapping, so a huge earlier spending never makes a limit look
// unreached. For example, max-1 plus 5 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

// What is left of a limit: 0 when no limit is set or the limit is used up. For example, limit 100
// with 130 used gives 0, not a wrapped value.
std::uint64_t left_of(std::uint64_t limit, std::uint64_t used) {
    return limit == 0 || used >= limit ? 0 : limit - used;
}

// Truncates to whole milliseconds. steady_clock never goes back, so the count is not negative.
std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

// The witness names the budget field, as in {"budget":"wall_time_ms","limit":60000}.
StopReason timed_out_reason(std::uint64_t limit) {
    return {ProgramTerminalStatus::TimedOut,
            "timed_out",
            "the run passed its wall-time limit of " + std::to_string(limit) + " ms",
            {{"budget", "wall_time_ms"}, {"limit", limit}}};
}

// The deadline counts only what earlier attempts left. A limit of 60000 ms with 45000 spent gives
// started_ + 15000 ms; with all of it spent, left is 0 and the deadline is now. The clamp to int's
// maximum (about 24.8 days) keeps a huge limit from overflowing the time point.
RunMeter::RunMeter(RunBudget limits, Spending before, const asio::any_io_executor& executor)
    : limits_(limits), before_(std::move(before)), started_(std::chrono::steady_clock::now()) {
    if (limits_.wall_time_ms != 0) {
        const std::uint64_t left = left_of(limits_.wall_time_ms, before_.usage.wall_time_ms);
        deadline_ = started_ + std::chrono::milliseconds(
                                   std::min<std::uint64_t>(left, std::numeric_limits<int>::max()));
    }
    if (limits_.max_concurrency != 0) {
        // The channel's capacity is the concurrency limit. Without a channel, take_slot never
        // waits.
        slots_ = std::make_unique<SlotChannel>(executor, limits_.max_concurrency);
    }
}

bool RunMeter::deadline_passed() const {
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

// Floors the ceiling at 1, so an exhausted budget still passes a nonzero ceiling; 0 would tell the
// model nodes there is no ceiling.
std::uint64_t RunMeter::model_token_ceiling() const {
    if (limits_.model_tokens == 0) return 0;
    return std::max<std::uint64_t>(1, left_of(limits_.model_tokens, before_.usage.model_tokens));
}

// The lock covers only the check and the store. Only the call that stored its reason cancels the
// token, and it does so outside the lock.
bool RunMeter::stop(StopReason reason) {
    {
        std::lock_guard lock(mutex_);
        if (stop_reason_) return false;
        stop_reason_ = std::move(reason);
    }
    cancel_token_->cancel();
    return true;
}

std::optional<StopReason> RunMeter::stop_reason() const {
    std::lock_guard lock(mutex_);
    return stop_reason_;
}

void RunMeter::throw_if_stopped(const std::string& where) const {
    if (auto reason = stop_reason()) {
        throw graph::CancelledException("The run stopped " + where + ": " + reason->message);
    }
}

void RunMeter::exhaust(const char* budget, std::uint64_t limit, const std::string& what) {
    stop({ProgramTerminalStatus::BudgetExhausted,
          "budget_exhausted",
          "the run reached its limit of " + std::to_string(limit) + " " + what,
          {{"budget", budget}, {"limit", limit}}});
    // Another reason may have stopped the attempt first: that one is what the run ends with.
    throw graph::CancelledException("The run stopped: " + stop_reason()->message);
}

// The check uses the count before this one. With a limit of 10, 3 spent earlier and 7 now, 3 + 7 ≥
// 10, so the eleventh is refused and the counter stays at 7. The lock is released before
// exhaust(), because stop() and stop_reason() take the same non-recursive mutex.
void RunMeter::count(std::uint64_t& counter, std::uint64_t before, std::uint64_t limit,
                     const char* budget, const char* what) {
    std::unique_lock lock(mutex_);
    if (limit != 0 && saturating_add(before, counter) >= limit) {
        lock.unlock();
        exhaust(budget, limit, what);
    }
    ++counter;
}

void RunMeter::count_step() {
    throw_if_stopped("before a super-step");
    count(spent_.usage.core_steps, before_.usage.core_steps, limits_.max_core_steps,
          "max_core_steps", "core steps");
}

void RunMeter::count_operation() {
    throw_if_stopped("before a node ran");
    count(spent_.usage.program_operations, before_.usage.program_operations,
          limits_.max_program_operations, "max_program_operations", "program operations");
}

// Depth is checked against its own limit before the child is counted, so depth 3 with
// max_child_depth 2 is refused. The deepest depth is kept under a second lock, since count() takes
// and releases the mutex itself.
void RunMeter::count_child(std::uint32_t depth) {
    throw_if_stopped("before a child run");
    if (limits_.max_child_depth != 0 && depth > limits_.max_child_depth) {
        exhaust("max_child_depth", limits_.max_child_depth, "levels of child runs");
    }
    count(spent_.children, before_.children, limits_.max_total_children, "max_total_children",
          "child runs");
    std::lock_guard lock(mutex_);
    spent_.child_depth = std::max(spent_.child_depth, depth);
}

void RunMeter::count_dynamic_compile() {
    throw_if_stopped("before a dynamic compile");
    count(spent_.dynamic_compiles, before_.dynamic_compiles, limits_.max_dynamic_compiles,
          "max_dynamic_compiles", "dynamic compiles");
}

// Tokens are compared after the fact, with the strict >, so using exactly the limit is allowed.
// Passing the limit stops the attempt without throwing: the caller goes on, and the cancelled
// token ends the graph runs.
void RunMeter::check_tokens() {
    if (limits_.model_tokens == 0) return;
    const std::uint64_t used =
        saturating_add(before_.usage.model_tokens, provider_usage_->total_tokens_wide());
    if (used > limits_.model_tokens) {
        stop({ProgramTerminalStatus::BudgetExhausted,
              "budget_exhausted",
              "the run's model calls used " + std::to_string(used) +
                  " tokens, more than its limit of " + std::to_string(limits_.model_tokens),
              {{"budget", "model_tokens"}, {"limit", limits_.model_tokens}}});
    }
}

// A default or moved-from Slot has no meter and gives nothing back.
RunMeter::Slot::~Slot() {
    if (meter_) meter_->give_back_slot();
}

// Sending waits while the channel holds max_concurrency values, so no more slots than that are out
// at once. running_ is atomic, so the peak is taken from the value this call produced.
asio::awaitable<RunMeter::Slot> RunMeter::take_slot() {
    if (slots_) co_await slots_->async_send(asio::error_code{}, true, asio::use_awaitable);
    const std::uint32_t running = ++running_;
    std::lock_guard lock(mutex_);
    spent_.usage.peak_concurrency = std::max(spent_.usage.peak_concurrency, running);
    co_return Slot(this);
}

// Receiving one value makes room for the next waiting sender.
void RunMeter::give_back_slot() {
    --running_;
    if (slots_) slots_->try_receive([](asio::error_code, bool) {});
}

void RunMeter::record(std::string entry) {
    std::lock_guard lock(mutex_);
    trace_.push_back(std::move(entry));
}

std::vector<std::string> RunMeter::trace() const {
    std::lock_guard lock(mutex_);
    return trace_;
}

// The step, operation, child and compile counters add this attempt's counts to before_ without
// saturation. The peak concurrency and the child depth take the larger of the two.
Spending RunMeter::spent() const {
    Spending total = before_;
    std::lock_guard lock(mutex_);
    ProgramUsage& usage = total.usage;
    usage.wall_time_ms = saturating_add(usage.wall_time_ms, milliseconds_since(started_));
    usage.model_tokens =
        saturating_add(usage.model_tokens, provider_usage_->authority_snapshot().charged);
    usage.program_operations += spent_.usage.program_operations;
    usage.core_steps += spent_.usage.core_steps;
    usage.peak_concurrency = std::max(usage.peak_concurrency, spent_.usage.peak_concurrency);
    total.children += spent_.children;
    total.dynamic_compiles += spent_.dynamic_compiles;
    total.child_depth = std::max(total.child_depth, spent_.child_depth);
    return total;
}

// Every remaining value comes from the totals of spent(), so earlier attempts count. For example,
// max_core_steps 100 with 30 steps earlier and 20 now leaves 50.
RunBudget RunMeter::remaining() const {
    const Spending total = spent();
    const ProgramUsage& used = total.usage;
    RunBudget left;
    left.wall_time_ms = left_of(limits_.wall_time_ms, used.wall_time_ms);
    left.model_tokens = left_of(limits_.model_tokens, used.model_tokens);
    left.monetary_microunits = left_of(limits_.monetary_microunits, used.monetary_microunits);
    left.max_concurrency = limits_.max_concurrency;
    left.max_program_operations = left_of(limits_.max_program_operations, used.program_operations);
    left.max_core_steps = left_of(limits_.max_core_steps, used.core_steps);
    left.max_dynamic_compiles = left_of(limits_.max_dynamic_compiles, total.dynamic_compiles);
    left.max_child_depth =
        static_cast<std::uint32_t>(left_of(limits_.max_child_depth, total.child_depth));
    left.max_total_children = left_of(limits_.max_total_children, total.children);
    return left;
}

}  // namespace brindlax::program::detail
