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

ProviderDispatchOutcomeReceipt outcome_receipt(const ProviderDispatchReceipt& receipt,
                                               const qarn::SharedOutcome& outcome,
                                               const std::exception_ptr& thrown) {
    ProviderDispatchOutcomeReceiptData data;
    data.dispatch_id = receipt.dispatch_id();
    data.dispatch_receipt_id = receipt.id();
    if (const auto* completion = outcome ? std::get_if<qarn::Completion>(outcome.get()) : nullptr) {
        data.state = ProviderDispatchState::Succeeded;
        data.response_digest = response_digest(*completion);
    } else if (const auto* failure =
                   outcome ? std::get_if<qarn::Failure>(outcome.get()) : nullptr) {
        data.state = ProviderDispatchState::Failed;
        data.error = failure->error.safe_message.empty() ? "the provider call failed"
                                                         : failure->error.safe_message;
    } else {
        // Nothing says whether the provider saw the call.
        data.state = ProviderDispatchState::ReconciliationRequired;
        data.error = thrown ? exception_text(thrown) : "the provider call ended without an outcome";
    }
    return ProviderDispatchOutcomeReceipt::create(std::move(data));
}

}  // namespace

ProviderDispatchOutcomeStore& outcome_store(ProviderDispatchReceiptStore* receipts) {
    if (!receipts)
        throw std::invalid_argument("A governed dispatch needs a dispatch receipt store");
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
    const std::string digest = RuntimeTurnAssembler::normalized_request_digest(prepared);
    if (digest != assembly.normalized_request_digest()) {
        throw std::invalid_argument("The request to dispatch is not the one assembly receipt " +
                                    assembly.id() + " names: its normalized digest is " + digest +
                                    ", the receipt's " + assembly.normalized_request_digest());
    }
    ProviderDispatchReceiptData data;
    data.dispatch_id = std::move(dispatch_id);
    data.provider_binding_identity = provider_binding_identity;
    data.assembly_receipt_id = assembly.id();
    data.normalized_request_digest = digest;
    data.model = prepared.model();
    return ProviderDispatchReceipt::create(std::move(data));
}

Admission admit(ProviderDispatchReceiptStore& receipts, ProviderDispatchOutcomeStore& outcomes,
                const std::string& provider_binding_identity,
                const ProviderDispatchReceipt& receipt) {
    switch (receipts.persist(provider_binding_identity, receipt)) {
        case ProviderDispatchReceiptPutResult::Stored:
            return Admission::Admitted;
        case ProviderDispatchReceiptPutResult::AlreadyPresent:
            return outcomes.outcome(receipt.dispatch_id(), receipt.id()) ? Admission::Settled
                                                                         : Admission::Unsettled;
        case ProviderDispatchReceiptPutResult::Conflict:
            return Admission::Conflict;
    }
    throw std::runtime_error("The dispatch receipt store answered persist with no known result");
}

void settle(ProviderDispatchOutcomeStore& outcomes, const ProviderDispatchReceipt& receipt,
            const qarn::SharedOutcome& outcome, const std::exception_ptr& thrown) {
    const ProviderDispatchOutcomeReceipt settled = outcome_receipt(receipt, outcome, thrown);
    switch (outcomes.settle(receipt.dispatch_id(), settled)) {
        case ProviderDispatchOutcomePutResult::Stored:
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

void settle_claim(const ProviderBudgetClaim& claim, const qarn::SharedOutcome& outcome,
                  const std::exception_ptr& thrown) {
    if (!claim.accumulator) return;
    claim.accumulator->release(claim.reserved_tokens);
    if (!outcome) return;
    try {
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
    qarn::SharedOutcome outcome;
    std::exception_ptr thrown;
    try {
        outcome = co_await Provider::dispatch_async(std::move(prepared));
    } catch (const ProviderOutcomeError& error) {
        outcome = error.outcome();
        thrown = std::current_exception();
    } catch (...) {
        thrown = std::current_exception();
    }
    settle(outcomes, receipt, outcome, thrown);
    settle_claim(claim, outcome, thrown);
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
}

std::string response_digest(const qarn::Completion& completion) {
    json digests = json::array();
    for (const auto& message : completion.messages)
        digests.push_back(native_message_digest(message));
    return canonical_digest(digests);
}

}  // namespace brindlax::dispatch_journal
