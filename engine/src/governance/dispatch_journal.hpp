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
// The same for a request prepared by the assembly that made the receipt, which names it already:
// its digest, over the whole window, is not taken again.
ProviderDispatchReceipt receipt_for_assembled(const std::string& provider_binding_identity,
                                              std::string dispatch_id,
                                              const ContextAssemblyReceipt& assembly,
                                              const std::string& model);

Admission admit(ProviderDispatchReceiptStore& receipts, ProviderDispatchOutcomeStore& outcomes,
                const std::string& provider_binding_identity,
                const ProviderDispatchReceipt& receipt);

// How a sent call ended: its outcome, and what it threw (a ProviderOutcomeError carries both).
struct CallEnd {
    // Not an aggregate: GCC 12 destroys an aggregate that a co_await expression yields twice.
    CallEnd() = default;

    qarn::SharedOutcome outcome;
    std::exception_ptr thrown;

    const qarn::Completion* completion() const;
    // True unless the call ended in a completion or in a failure the provider is known to have
    // refused (not sent, or rejected before any output): a call cut off, timed out or cancelled
    // in flight may have been accepted, and is paid for then.
    bool may_have_been_accepted() const;
};

// Sends the admitted request (Provider::dispatch_async); catches what it throws.
asio::awaitable<CallEnd> send(PreparedProviderRequest prepared);

// Records how the call under `receipt` ended: Succeeded or Failed. A call that may have been
// accepted is not settled here (throw_unsettled). Throws std::runtime_error when the journal
// refuses the outcome.
void settle(ProviderDispatchOutcomeStore& outcomes, const ProviderDispatchReceipt& receipt,
            const CallEnd& end);

// Leaves the dispatch unsettled, as a stop in mid-call would: throws ProviderDispatchUnsettled
// with the receipt and what ended the call, for the caller to reconcile.
[[noreturn]] void throw_unsettled(const ProviderDispatchReceipt& receipt, const CallEnd& end);

// Releases the claim's reservation and charges the call's usage to its accumulator. Throws
// ProviderBudgetSettlementError when the accumulator refuses it.
void settle_claim(const ProviderBudgetClaim& claim, const qarn::SharedOutcome& outcome,
                  const std::exception_ptr& thrown);

// Sends the admitted request and settles outcome and claim. Returns the outcome, or rethrows what
// the call threw once it is settled; a call that may have been accepted is left unsettled
// (throw_unsettled).
asio::awaitable<qarn::SharedOutcome> send_admitted(ProviderDispatchOutcomeStore& outcomes,
                                                   ProviderDispatchReceipt receipt,
                                                   PreparedProviderRequest prepared,
                                                   ProviderBudgetClaim claim);

// The digest an outcome receipt records for a completion's messages.
std::string response_digest(const qarn::Completion& completion);

}  // namespace brindlax::dispatch_journal
