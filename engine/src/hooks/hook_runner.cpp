/*
 * Runs the mandatory hooks of one phase for one event. run() takes the registry's matching
 * definitions in firing order, and invoke() turns each into a HookInvocation that is recorded in
 * the journal. run() then repeats attempt() until one succeeds, the allowance is used up or the
 * context is cancelled. attempt() marks each executor call in the journal and turns every outcome,
 * including a throw, a mismatched receipt or an overrun, into a receipt. The first failing hook
 * that blocks ends the pass and comes back as a HookBlock; other failures are only journalled.
 */
#include "brindlax/hooks/hook_runner.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "brindlax/cancel_token.hpp"
#include "brindlax/hooks/hook_matching.hpp"

namespace brindlax {
namespace {

using std::chrono::milliseconds;

// After the run has ended there is no boundary left for a hook to hold.
bool phase_can_block(HookPhase phase) {
    return phase != HookPhase::RunFailed && phase != HookPhase::RunCancelled;
}

bool blocks_when_failing(const HookInvocation& invocation) {
    // All three conditions must hold; a failed Continue or DurableObservational hook is
    // journalled, and the pass goes on to the next definition.
    return invocation.delivery == HookDelivery::BlockingMandatory &&
           invocation.failure_mode == HookFailureMode::FailClosed &&
           phase_can_block(invocation.phase);
}

bool cancelled(const ToolExecutionContext& context) {
    return context.cancel_token && context.cancel_token->is_cancelled();
}

HookExecutionReceipt unsuccessful(const HookInvocation& invocation, std::uint32_t attempt,
                                  HookExecutionStatus status, const std::string& error) {
    // The idempotency key reuses the invocation id. target_called is true only for TimedOut,
    // because a timed-out attempt is one whose executor did return. Every caller passes a
    // non-empty error, which create() requires of a non-success receipt.
    return HookExecutionReceipt::create({.invocation_id = invocation.invocation_id,
                                         .attempt = attempt,
                                         .status = status,
                                         .idempotency_key = invocation.invocation_id,
                                         .target_called = status == HookExecutionStatus::TimedOut,
                                         .confirmed = false,
                                         .summary = error,
                                         .error = error});
}

std::string failure_text(const std::exception_ptr& failure) {
    try {
        // Rethrowing is how the message is reached: a std::exception gives "the hook executor
        // failed: " followed by what(), and anything else gives the bare text.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return std::string("the hook executor failed: ") + error.what();
    } catch (...) {
        return "the hook executor failed";
    }
}

}  // namespace

MandatoryHookRunner::MandatoryHookRunner(std::shared_ptr<HookJournal> journal,
                                         std::shared_ptr<const HookRegistry> registry,
                                         HookExecutor executor, std::string name)
    : journal_(std::move(journal)),
      registry_(std::move(registry)),
      executor_(std::move(executor)),
      name_(std::move(name)) {
    // Checked here so that run() and attempt() can use all three without null checks.
    if (!journal_ || !registry_ || !executor_)
        throw std::invalid_argument(
            "MandatoryHookRunner needs a journal, a registry and an executor");
}

asio::awaitable<std::optional<HookBlock>> MandatoryHookRunner::run(
    HookPhase phase, const RuntimeEvent& event, milliseconds time_limit,
    const ToolExecutionContext& context) {
    for (const HookDefinition* definition : registry_->matching(phase, event)) {
        const HookInvocation invocation = invoke(*definition, event);
        journal_->record_invocation(invocation);
        // An Idempotent hook gets up to kMaxIdempotentAttempts tries, and a NonIdempotent one gets
        // exactly one.
        const std::uint32_t allowed =
            invocation.idempotency == HookIdempotency::Idempotent ? kMaxIdempotentAttempts : 1;
        std::uint32_t number = 0;
        std::optional<HookExecutionReceipt> last;
        // Because this is a do-while, at least one attempt runs even when the context is already
        // cancelled; cancellation only stops further retries.
        do {
            ++number;
            last.emplace(co_await attempt(invocation, event, number, time_limit, context));
        } while (last->data().status != HookExecutionStatus::Succeeded && number < allowed &&
                 !cancelled(context));
        // The verdict rests on the last attempt, so a success on any try lets the pass move on to
        // the next definition.
        if (last->data().status != HookExecutionStatus::Succeeded &&
            blocks_when_failing(invocation))
            co_return HookBlock{invocation, std::move(*last)};
    }
    co_return std::nullopt;
}

HookInvocation MandatoryHookRunner::invoke(const HookDefinition& definition,
                                           const RuntimeEvent& event) {
    const HookDefinitionData& data = definition.data();
    // firings_ counts across all definitions of this runner, so ids are unique per runner rather
    // than per definition. For example, if "audit" is the runner's third firing overall, its id is
    // "audit#3".
    return HookInvocation{.invocation_id = definition.id() + "#" + std::to_string(++firings_),
                          .definition_id = definition.id(),
                          .target_id = data.target_id,
                          .phase = data.phase,
                          .delivery = data.delivery,
                          .failure_mode = data.failure_mode,
                          .idempotency = data.idempotency,
                          .host_mapper_id = data.input_mapper.host_mapper_id,
                          .input = map_hook_input(data.input_mapper, event)};
}

// Every way an attempt can end becomes a receipt: the executor's own, a failure when it threw or
// reported some other attempt, TimedOut when it came back too late.
asio::awaitable<HookExecutionReceipt> MandatoryHookRunner::attempt(
    const HookInvocation& invocation, const RuntimeEvent& event, std::uint32_t number,
    milliseconds time_limit, const ToolExecutionContext& context) {
    // Marks the journal entry Running before each attempt; record_receipt() at the end then
    // overwrites that with the attempt's final status.
    journal_->record_attempt_started(invocation.invocation_id, number);
    const auto started = std::chrono::steady_clock::now();
    std::optional<HookExecutionReceipt> receipt;
    std::exception_ptr failure;
    try {
        // Made outside the co_await expression: GCC 12 destroys an aggregate temporary made
        // inside one twice.
        ToolExecutionContext attempt_context = context;
        auto work = executor_(invocation, event, number, std::move(attempt_context));
        HookExecutionAttempt made = co_await std::move(work);
        receipt.emplace(std::move(made.receipt));
    } catch (...) {
        failure = std::current_exception();
    }
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
    // A throw replaces any receipt, since in that case the executor produced none.
    if (failure) {
        receipt.emplace(
            unsuccessful(invocation, number, HookExecutionStatus::Failed, failure_text(failure)));
    } else if (receipt->data().invocation_id != invocation.invocation_id ||
               receipt->data().attempt != number) {
        // A receipt that names another invocation or another attempt number is replaced by a
        // Failed receipt for this attempt.
        receipt.emplace(unsuccessful(invocation, number, HookExecutionStatus::Failed,
                                     "the hook executor reported the receipt of another attempt"));
    }
    // Checked last, so even a success that comes back late is recorded as TimedOut. For example,
    // with a 500 ms limit and 620 ms taken, the error reads "the attempt took 620 ms, over the
    // time limit of 500 ms". The executor is not interrupted; the limit is judged only once it
    // returns.
    if (took > time_limit) {
        receipt.emplace(unsuccessful(invocation, number, HookExecutionStatus::TimedOut,
                                     "the attempt took " + std::to_string(took.count()) +
                                         " ms, over the time limit of " +
                                         std::to_string(time_limit.count()) + " ms"));
    }
    // Each attempt leaves exactly one receipt in the journal, whichever branch above made it.
    journal_->record_receipt(*receipt);
    co_return std::move(*receipt);
}

}  // namespace brindlax
