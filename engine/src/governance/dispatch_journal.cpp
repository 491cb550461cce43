/*
 * Keeps a journal of governed provider dispatches. It builds a dispatch receipt that ties a
 * request to its assembly receipt, admits that receipt into the store, sends the request, then
 * records the outcome and the budget usage once the call ends. Callers go through outcome_store,
 * then receipt_for or receipt_for_assembled, then admit, then send_admitted or their own send and
 * settle steps. CallEnd carries the outcome and any exception from send to settlement.
 * may_have_been_accepted decides whether a call is settled here or left unsettled for the caller
 * to reconcile.
 */
#include "dispatch_journal.hpp"

#include <stdexcept>
#include <utility>
#include <variant>

#include "brindlax/canonical_json.hpp"
#include "brindlax/context/history_record.hpp"
#include "brindlax/exception_text.hpp"
#include "brindlax/governance/runtime_turn_assembler.hpp"
#include "brindlax/provider.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "quoted_name.hpp"

namespace brindlax::dispatch_journal {
namespace {

using governance_detail::quoted_name;

// Settle reaches this only with a completion or a Failure, because any other ended call may have
// been accepted. A completion is recorded as Succeeded with its response digest. A failure is
// recorded as Failed with its safe message, or with a fixed text when that message is empty.
ProviderDispatchOutcomeReceipt outcome_receipt(const ProviderDispatchReceipt& receipt,
                                               const CallEnd& end) {
    ProviderDispatchOutcomeReceiptData data;
    data.dispatch_id = receipt.dispatch_id();
    data.dispatch_receipt_id = receipt.id();
    if (const auto* completion = end.completion()) {
        data.state = ProviderDispatchState::Succeeded;
        data.response_digest = response_digest(*completion);
    } else {
        const auto* failure = std::get_if<qarn::Failure>(end.outcome.get());
        data.state = ProviderDispatchState::Failed;
        data.error = failure->error.safe_message.empty() ? "the provider call failed"
                                                         : failure->error.safe_message;
    }
    return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

// Picks the best text for an unsettled call: the failure's safe message first, then the thrown
// exception's text, then a fixed fallback when neither exists.
std::string end_text(const CallEnd& end) {
    const auto* failure = end.outcome ? std::get_if<qarn::Failure>(end.outcome.get()) : nullptr;
    if (failure && !failure->error.safe_message.empty()) return failure->error.safe_message;
    return end.thrown ? exception_text(end.thrown) : "the provider call ended without an outcome";
}

}  // namespace

ProviderDispatchOutcomeStore& outcome_store(ProviderDispatchReceiptStore* receipts) {
    if (!receipts)
        throw std::invalid_argument("A governed dispatch needs a dispatch receipt store");
    // The one store object must serve both roles, so the outcome view is the receipt store itself,
    // reached by a cast.
    auto* outcomes = dynamic_cast<ProviderDispatchOutcomeStore*>(receipts);
    if (!outcomes) {
        throw std::invalid_argument(
            "A governed dispatch needs a dispatch receipt store that settles outcomes");
    }
    return *outcomes;
}

ProviderDispatchReceipt receipt_for(const std::string& provider_binding_identity,
                                    std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                    const PreparedProviderRequest& prepared) {
    // The digest is recomputed from the prepared request, so a request that differs from the
    // assembled one is refused before any receipt exists.
    const std::string digest = RuntimeTurnAssembler::normalized_request_digest(prepared);
    if (digest != assembly.normalized_request_digest()) {
        throw std::invalid_argument("The request to dispatch is not the one assembly receipt " +
                                    assembly.id() + " names: its normalized digest is " + digest +
                                    ", the receipt's " + assembly.normalized_request_digest());
    }
    return receipt_for_assembled(provider_binding_identity, std::move(dispatch_id), assembly,
                                 prepared.model());
}

ProviderDispatchReceipt receipt_for_assembled(const std::string& provider_binding_identity,
                                              std::string dispatch_id,
                                              const ContextAssemblyReceipt& assembly,
                                              const std::string& model) {
    ProviderDispatchReceiptData data;
    data.dispatch_id = std::move(dispatch_id);
    data.provider_binding_identity = provider_binding_identity;
    data.assembly_receipt_id = assembly.id();
    data.normalized_request_digest = assembly.normalized_request_digest();
    data.model = model;
    return ProviderDispatchReceipt::create(std::move(data));
}

Admission admit(ProviderDispatchReceiptStore& receipts, ProviderDispatchOutcomeStore& outcomes,
                const std::string& provider_binding_identity,
                const ProviderDispatchReceipt& receipt) {
    switch (receipts.persist(provider_binding_identity, receipt)) {
        case ProviderDispatchReceiptPutResult::Stored:
            return Admission::Admitted;
        case ProviderDispatchReceiptPutResult::AlreadyPresent:
            // For a receipt persisted earlier, the outcome store decides the answer: an outcome
            // under the same dispatch id and receipt id means Settled, and none means Unsettled.
            return outcomes.outcome(receipt.dispatch_id(), receipt.id()) ? Admission::Settled
                                                                         : Admission::Unsettled;
        case ProviderDispatchReceiptPutResult::Conflict:
            return Admission::Conflict;
    }
    // Reached only when persist returns a value outside the enum.
    throw std::runtime_error("The dispatch receipt store answered persist with no known result");
}

const qarn::Completion* CallEnd::completion() const {
    return outcome ? std::get_if<qarn::Completion>(outcome.get()) : nullptr;
}

bool CallEnd::may_have_been_accepted() const {
    if (completion()) return false;
    const auto* failure = outcome ? std::get_if<qarn::Failure>(outcome.get()) : nullptr;
    // For example, an exception with no outcome, such as a timeout, makes this true. A Failure
    // marked NotSent makes it false.
    if (!failure) return true;  // nothing says whether the provider saw the call
    return failure->error.retry_safety != qarn::RetrySafety::NotSent &&
           failure->error.retry_safety != qarn::RetrySafety::RejectedBeforeOutput;
}

asio::awaitable<CallEnd> send(PreparedProviderRequest prepared) {
    CallEnd end;
    try {
        end.outcome = co_await Provider::dispatch_async(std::move(prepared));
    } catch (const ProviderOutcomeError& error) {
        end.outcome = error.outcome();
        end.thrown = std::current_exception();
    } catch (...) {
        end.thrown = std::current_exception();
    }
    co_return end;
}

void settle(ProviderDispatchOutcomeStore& outcomes, const ProviderDispatchReceipt& receipt,
            const CallEnd& end) {
    const ProviderDispatchOutcomeReceipt settled = outcome_receipt(receipt, end);
    switch (outcomes.settle(receipt.dispatch_id(), settled)) {
        case ProviderDispatchOutcomePutResult::Stored:
        // An identical outcome stored earlier counts as success, so settling a dispatch a second
        // time returns quietly.
        case ProviderDispatchOutcomePutResult::AlreadyPresent:
            return;
        case ProviderDispatchOutcomePutResult::Conflict:
            throw std::runtime_error("The dispatch receipt store refused the outcome of dispatch " +
                                     quoted_name(receipt.dispatch_id()) +
                                     ": it was settled otherwise, or under another receipt");
        case ProviderDispatchOutcomePutResult::MissingDispatch:
            throw std::runtime_error("The dispatch receipt store holds no receipt for dispatch " +
                                     quoted_name(receipt.dispatch_id()) +
                                     ", which it had admitted");
    }
    throw std::runtime_error("The dispatch receipt store answered settle with no known result");
}

void throw_unsettled(const ProviderDispatchReceipt& receipt, const CallEnd& end) {
    throw ProviderDispatchUnsettled(receipt, end_text(end));
}

void settle_claim(const ProviderBudgetClaim& claim, const qarn::SharedOutcome& outcome,
                  const std::exception_ptr& thrown) {
    // A claim with no accumulator has nothing to release or charge. The reservation is released
    // before usage is charged. With no outcome, only the release happens.
    if (!claim.accumulator) return;
    claim.accumulator->release(claim.reserved_tokens);
    if (!outcome) return;
    try {
        // The original call's exception travels inside the budget error, so it is not lost when
        // charging fails.
        claim.accumulator->add(qarn::outcome_usage(*outcome));
    } catch (const std::exception& error) {
        throw ProviderBudgetSettlementError(
            std::string("The provider call's usage could not be charged to its budget: ") +
                error.what(),
            outcome, std::current_exception(), thrown);
    }
}

asio::awaitable<qarn::SharedOutcome> send_admitted(ProviderDispatchOutcomeStore& outcomes,
                                                   ProviderDispatchReceipt receipt,
                                                   PreparedProviderRequest prepared,
                                                   ProviderBudgetClaim claim) {
    const CallEnd end = co_await send(std::move(prepared));
    // The budget is settled even for a call left unsettled, so its reservation is not held while
    // the caller reconciles.
    if (end.may_have_been_accepted()) {
        settle_claim(claim, end.outcome, end.thrown);
        throw_unsettled(receipt, end);
    }
    // The journal is settled before the budget is charged. A budget error therefore leaves the
    // dispatch settled, and only then is the call's own exception rethrown.
    settle(outcomes, receipt, end);
    settle_claim(claim, end.outcome, end.thrown);
    if (end.thrown) std::rethrow_exception(end.thrown);
    co_return end.outcome;
}

std::string response_digest(const qarn::Completion& completion) {
    // One digest per message, in message order, then a canonical digest over that array.
    // Reordering the messages changes the result.
    json digests = json::array();
    for (const auto& message : completion.messages)
        digests.push_back(native_message_digest(message));
    return canonical_digest(digests);
}

}  // namespace brindlax::dispatch_journal
