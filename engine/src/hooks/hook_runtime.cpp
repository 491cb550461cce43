/*
 * Wraps the mandatory hook runner with a fixed per-attempt time limit and turns a blocking outcome
 * into a HookBoundaryBlocked exception. It also maps each phase to its runtime event type.
 */
#include "brindlax/hooks/hook_runtime.hpp"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "hook_names.hpp"

namespace brindlax {
namespace {

// Indexed by HookPhase value, one type per phase in enumeration order; for example,
// BeforeTerminalPublication gives "run.completing".
constexpr std::array<std::string_view, 9> kEventTypes = {
    "message.admitted",     "provider.request", "provider.response", "tool.call",    "tool.result",
    "checkpoint.published", "run.completing",   "run.failed",        "run.cancelled"};

std::string blocked_message(const HookBlock& block) {
    const HookExecutionReceiptData& last = block.receipt.data();
    // For example: BeforeToolExecution hook "audit" (target "scan") blocked the run after 2
    // attempts, followed by the last receipt's error.
    return std::string(hook_phase_name(block.invocation.phase)) + " hook " +
           hook_names::quoted_text(block.invocation.definition_id) + " (target " +
           hook_names::quoted_text(block.invocation.target_id) + ") blocked the run after " +
           std::to_string(last.attempt) + (last.attempt == 1 ? " attempt: " : " attempts: ") +
           last.error;
}

}  // namespace

HookRuntime::HookRuntime(std::shared_ptr<MandatoryHookRunner> runner,
                         std::chrono::milliseconds timeout)
    : runner_(std::move(runner)), timeout_(timeout) {
    if (timeout_.count() <= 0) throw std::invalid_argument("Hook timeout_ms must be positive");
    if (!runner_) throw std::invalid_argument("HookRuntime needs a runner");
}

// The event and context are taken by value so that they live in the coroutine frame across the
// co_await, because run() holds only references to them.
asio::awaitable<void> HookRuntime::fire(HookPhase phase, RuntimeEvent event,
                                        ToolExecutionContext context) const {
    std::optional<HookBlock> block = co_await runner_->run(phase, event, timeout_, context);
    if (block) throw HookBoundaryBlocked(blocked_message(*block));
}

std::string_view runtime_event_type(HookPhase phase) {
    const auto index = static_cast<std::size_t>(phase);
    return index < kEventTypes.size() ? kEventTypes[index] : std::string_view{};
}

}  // namespace brindlax
