#pragma once

// Controlled dispatch: a provider call sent only under a dispatch receipt (docs/context.md,
// "Governed turns"). The receipt ties the dispatch id to the turn's assembly receipt, the
// provider binding and the digest of what is sent; it is persisted before the provider is
// called, and the call's outcome settles it afterwards:
//
//   persist(receipt) -> send -> settle(outcome: Succeeded | Failed | ReconciliationRequired)
//
// A dispatch id is sent at most once. One whose receipt is already in the journal is never sent
// again: when it was settled the caller dispatches the turn under a new id, and when it was not
// (ProviderDispatchUnsettled) the call may have reached the provider, so the caller must decide
// what became of it and settle it first.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/context/context_receipts.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/prepared_provider_request.hpp"
#include "brindlax/provider.hpp"
#include "brindlax/usage_accumulator.hpp"
#include "qarn/outcome.hpp"

namespace brindlax {

// Tokens a caller reserved against a usage accumulator before a dispatch: once the call has
// ended, its usage is charged and the reservation released. A default claim has no accumulator
// and settles nothing.
struct ProviderBudgetClaim {
    std::shared_ptr<UsageAccumulator> accumulator;
    std::uint64_t reserved_tokens = 0;
};

// A dispatch whose receipt is in the journal without an outcome: it was admitted and may have
// reached the provider (a process may have stopped during the call, or it is still in flight, or
// the call was cut off, timed out or cancelled after it went out), so it is not sent again. The
// caller settles it (ReconciliationRequired, Failed or Succeeded, as it finds) before the turn is
// dispatched anew.
class ProviderDispatchUnsettled : public std::runtime_error {
  public:
    // Found in the journal unsettled.
    explicit ProviderDispatchUnsettled(ProviderDispatchReceipt receipt);
    // Just ended without a known outcome: `ending` says how.
    ProviderDispatchUnsettled(ProviderDispatchReceipt receipt, const std::string& ending);

    const ProviderDispatchReceipt& receipt() const noexcept { return receipt_; }

  private:
    ProviderDispatchReceipt receipt_;
};

class ControlledProvider {
  public:
    // Throws std::invalid_argument for an empty provider or store, a store that cannot settle
    // outcomes, or an empty binding identity.
    ControlledProvider(std::shared_ptr<Provider> provider,
                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                       std::string provider_binding_identity);

    // Prepares `request` with the provider and dispatches it as dispatch_prepared does.
    qarn::SharedOutcome dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                 ProviderRequest request);
    // Sends `prepared` under a receipt for `dispatch_id` and returns the call's outcome, a
    // failure included; a request its provider refused is never sent, journals nothing and
    // returns its failure. Throws std::invalid_argument when `prepared` is not the request the
    // assembly receipt names (by its normalized digest); std::runtime_error when the id already
    // names another receipt, or names this one settled (send the turn under a new id);
    // ProviderDispatchUnsettled when it names this one unsettled. What the call throws leaves
    // once its outcome is settled: a ProviderOutcomeError's outcome as such, anything else as
    // ReconciliationRequired. The claim is settled last (ProviderBudgetSettlementError when its
    // accumulator refuses the usage).
    qarn::SharedOutcome dispatch_prepared(std::string dispatch_id,
                                          const ContextAssemblyReceipt& assembly,
                                          PreparedProviderRequest prepared,
                                          ProviderBudgetClaim claim);

    // dispatch_prepared in its two halves, for a caller that keeps the request until it is sent.
    // admit persists the receipt of the dispatch of a valid `prepared` (which it leaves as it
    // is) and throws what dispatch_prepared throws before anything is sent; send sends the
    // admitted request once and settles its outcome.
    ProviderDispatchReceipt admit(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                  const PreparedProviderRequest& prepared);
    qarn::SharedOutcome send(ProviderDispatchReceipt receipt, PreparedProviderRequest prepared,
                             ProviderBudgetClaim claim);

    const std::string& provider_binding_identity() const noexcept { return binding_; }

  private:
    std::shared_ptr<Provider> provider_;
    std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
    ProviderDispatchOutcomeStore* outcomes_;  // receipts_, seen as an outcome store
    std::string binding_;
};

}  // namespace brindlax
