#pragma once

// The receipt discipline of a governed dispatch, shared by the controlled provider and the
// interposition controller: the receipt of a dispatch, its admission into the journal, and the
// settlement of its outcome and budget claim once the call has ended.

#include <asio/awaitable.hpp>
#include <exception>
#include <string>

#include "brindlax/context/context_receipts.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/governance/controlled_provider.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::dispatch_journal {

// What persisting a dispatch's receipt found.
enum class Admission {
    Admitted,   // the receipt is new: the request may be sent, once
    Settled,    // this receipt was persisted and settled before
    Unsettled,  // this receipt was persisted before and never settled
    Conflict    // the dispatch id names another receipt
};

// The store as an outcome store. Throws std::invalid_argument for an empty store or one that
// cannot settle outcomes.
ProviderDispatchOutcomeStore& outcome_store(ProviderDispatchReceiptStore* receipts);

// Throws std::invalid_argument when `prepared` is not what the assembly receipt names.
ProviderDispatchReceipt receipt_for(const std::string& provider_binding_identity,
                                    std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                    const PreparedProviderRequest& prepared);

Admission admit(ProviderDispatchReceiptStore& receipts, ProviderDispatchOutcomeStore& outcomes,
                const std::string& provider_binding_identity,
                const ProviderDispatchReceipt& receipt);

// Records how the call under `receipt` ended: its outcome, or what it threw without one. Throws
// std::runtime_error when the journal refuses the outcome.
void settle(ProviderDispatchOutcomeStore& outcomes, const ProviderDispatchReceipt& receipt,
            const qarn::SharedOutcome& outcome, const std::exception_ptr& thrown);

// Releases the claim's reservation and charges the call's usage to its accumulator. Throws
// ProviderBudgetSettlementError when the accumulator refuses it.
void settle_claim(const ProviderBudgetClaim& claim, const qarn::SharedOutcome& outcome,
                  const std::exception_ptr& thrown);

// Sends the admitted request (Provider::dispatch_async) and settles outcome and claim. Returns
// the outcome, or rethrows what the call threw once it is settled.
asio::awaitable<qarn::SharedOutcome> send_admitted(ProviderDispatchOutcomeStore& outcomes,
                                                   ProviderDispatchReceipt receipt,
                                                   PreparedProviderRequest prepared,
                                                   ProviderBudgetClaim claim);

// The digest an outcome receipt records for a completion's messages.
std::string response_digest(const qarn::Completion& completion);

}  // namespace brindlax::dispatch_journal
