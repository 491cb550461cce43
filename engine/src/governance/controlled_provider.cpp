/*
 * Wraps a provider so that each dispatch id is recorded in a receipt store before anything is sent
 * and is sent at most once. `dispatch_prepared` admits the call through the dispatch journal,
 * which answers Admitted, Settled, Unsettled or Conflict. Only an admitted call goes on to `send`,
 * which blocks until the journal's send finishes. On every path where nothing is sent, the budget
 * claim is settled with no outcome.
 */
#include "brindlax/governance/controlled_provider.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "brindlax/run_blocking.hpp"
#include "dispatch_journal.hpp"
#include "quoted_name.hpp"

namespace brindlax {
namespace {

using governance_detail::quoted_name;

std::string unsettled_message(const ProviderDispatchReceipt& receipt) {
    return "Provider dispatch " + quoted_name(receipt.dispatch_id()) + " (receipt " + receipt.id() +
           ") was admitted and never settled: the call may have reached the provider, so it is "
           "not sent again. Settle it in the dispatch receipt store (ReconciliationRequired, "
           "Failed or Succeeded, as you find) before the turn is sent anew";
}

std::string ended_unsettled_message(const ProviderDispatchReceipt& receipt,
                                    const std::string& ending) {
    return "Provider dispatch " + quoted_name(receipt.dispatch_id()) + " (receipt " + receipt.id() +
           ") ended without a known outcome (" + ending +
           "): the call may have reached the provider, so it is left unsettled and not sent "
           "again. Settle it in the dispatch receipt store (ReconciliationRequired, Failed or "
           "Succeeded, as you find) before the turn is sent anew";
}

}  // namespace

// The exception keeps the receipt, so the caller can find the dispatch and settle it; the second
// form also states how the call ended.
ProviderDispatchUnsettled::ProviderDispatchUnsettled(ProviderDispatchReceipt receipt)
    : std::runtime_error(unsettled_message(receipt)), receipt_(std::move(receipt)) {}

ProviderDispatchUnsettled::ProviderDispatchUnsettled(ProviderDispatchReceipt receipt,
                                                     const std::string& ending)
    : std::runtime_error(ended_unsettled_message(receipt, ending)), receipt_(std::move(receipt)) {}

ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity)
    : provider_(std::move(provider)),
      receipts_(std::move(receipts)),
      outcomes_(&dispatch_journal::outcome_store(receipts_.get())),
      binding_(std::move(provider_binding_identity)) {
    if (!provider_) throw std::invalid_argument("ControlledProvider needs a provider");
    // The binding identity must be non-empty; it goes into every receipt and admission.
    if (binding_.empty())
        throw std::invalid_argument("ControlledProvider needs a provider binding identity");
}

qarn::SharedOutcome ControlledProvider::dispatch(std::string dispatch_id,
                                                 const ContextAssemblyReceipt& assembly,
                                                 ProviderRequest request) {
    // A plain dispatch prepares the request itself and carries an empty budget claim.
    return dispatch_prepared(std::move(dispatch_id), assembly,
                             provider_->prepare(std::move(request)), ProviderBudgetClaim{});
}

qarn::SharedOutcome ControlledProvider::dispatch_prepared(std::string dispatch_id,
                                                          const ContextAssemblyReceipt& assembly,
                                                          PreparedProviderRequest prepared,
                                                          ProviderBudgetClaim claim) {
    if (!prepared.valid()) {
        // The claim is settled with no receipt or outcome before the provider reports the failure.
        dispatch_journal::settle_claim(claim, nullptr, nullptr);
        return provider_->dispatch(std::move(prepared));  // its failure; nothing is sent
    }
    std::optional<ProviderDispatchReceipt> receipt;
    // Any throw from `admit`, including its Settled, Unsettled and Conflict errors, releases the
    // claim and is then rethrown.
    try {
        receipt = admit(std::move(dispatch_id), assembly, prepared);
    } catch (...) {
        dispatch_journal::settle_claim(claim, nullptr, nullptr);  // nothing was sent
        throw;
    }
    // `receipt` is always set here, because `admit` either returned one or threw.
    return send(std::move(*receipt), std::move(prepared), std::move(claim));
}

qarn::SharedOutcome ControlledProvider::send(ProviderDispatchReceipt receipt,
                                             PreparedProviderRequest prepared,
                                             ProviderBudgetClaim claim) {
    // `run_blocking` waits on the journal's send, so this call blocks the calling thread until the
    // outcome is known.
    return run_blocking(dispatch_journal::send_admitted(*outcomes_, std::move(receipt),
                                                        std::move(prepared), std::move(claim)));
}

ProviderDispatchReceipt ControlledProvider::admit(std::string dispatch_id,
                                                  const ContextAssemblyReceipt& assembly,
                                                  const PreparedProviderRequest& prepared) {
    ProviderDispatchReceipt receipt =
        dispatch_journal::receipt_for(binding_, std::move(dispatch_id), assembly, prepared);
    switch (dispatch_journal::admit(*receipts_, *outcomes_, binding_, receipt)) {
        case dispatch_journal::Admission::Admitted:
            return receipt;
        case dispatch_journal::Admission::Settled:
            // This dispatch id already has a settled outcome, so it is refused rather than sent
            // again.
            throw std::runtime_error("Provider dispatch " + quoted_name(receipt.dispatch_id()) +
                                     " was sent and settled before; a dispatch id is sent once, "
                                     "so send the turn again under a new one");
        case dispatch_journal::Admission::Unsettled:
            // Admitted earlier with no outcome recorded: the call may already have gone out, so
            // the receipt travels with the error.
            throw ProviderDispatchUnsettled(receipt);
        case dispatch_journal::Admission::Conflict:
            break;
    }
    // Conflict, or any admission value the switch does not handle, ends here.
    throw std::runtime_error("Provider dispatch id " + quoted_name(receipt.dispatch_id()) +
                             " already names another dispatch receipt");
}

}  // namespace brindlax
