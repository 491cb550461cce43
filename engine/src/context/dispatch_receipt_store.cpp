/*
 * Keeps at most one dispatch receipt and one outcome receipt per dispatch id. The rules live in
 * dispatch_rules as functions of what is already held. The in-memory store looks up its entry
 * under mutex_, applies a rule, and writes only on Stored. A dispatch must be persisted before it
 * can be settled, and repeating a put with a record of the same id reports AlreadyPresent rather
 * than Conflict.
 */
#include "brindlax/context/dispatch_receipt_store.hpp"

#include <stdexcept>

namespace brindlax {
namespace dispatch_rules {

ProviderDispatchReceiptPutResult persist(const std::optional<ProviderDispatchReceipt>& held,
                                         const ProviderDispatchReceipt& receipt) {
    // A matching id counts as the same receipt, so a repeated put changes nothing. A receipt with
    // another id for a held dispatch is a Conflict and is not written.
    if (!held) return ProviderDispatchReceiptPutResult::Stored;
    return held->id() == receipt.id() ? ProviderDispatchReceiptPutResult::AlreadyPresent
                                      : ProviderDispatchReceiptPutResult::Conflict;
}

ProviderDispatchOutcomePutResult settle(
    std::string_view dispatch_id, const std::optional<ProviderDispatchReceipt>& held,
    const std::optional<ProviderDispatchOutcomeReceipt>& settled,
    const ProviderDispatchOutcomeReceipt& outcome) {
    // A mismatched dispatch id is a caller error and throws. The results below describe what is
    // held: no receipt yet, an outcome for another receipt, a first outcome, or a repeat or rival
    // of the held one.
    if (outcome.dispatch_id() != dispatch_id) {
        throw std::invalid_argument("settle: the outcome belongs to dispatch '" +
                                    outcome.dispatch_id() + "', not to dispatch '" +
                                    std::string(dispatch_id) + "'");
    }
    if (!held) return ProviderDispatchOutcomePutResult::MissingDispatch;
    if (outcome.dispatch_receipt_id() != held->id())
        return ProviderDispatchOutcomePutResult::Conflict;
    if (!settled) return ProviderDispatchOutcomePutResult::Stored;
    return settled->id() == outcome.id() ? ProviderDispatchOutcomePutResult::AlreadyPresent
                                         : ProviderDispatchOutcomePutResult::Conflict;
}

ProviderDispatchState state(const std::optional<ProviderDispatchReceipt>& held,
                            const std::optional<ProviderDispatchOutcomeReceipt>& settled) {
    if (!held) return ProviderDispatchState::Missing;
    if (!settled) return ProviderDispatchState::AdmittedPending;
    return settled->state();
}

std::optional<ProviderDispatchOutcomeReceipt> outcome(
    const std::optional<ProviderDispatchOutcomeReceipt>& settled,
    std::string_view dispatch_receipt_id) {
    // An outcome is handed back only to a caller that names the receipt it settles, so asking with
    // another receipt id yields nothing.
    if (!settled || settled->dispatch_receipt_id() != dispatch_receipt_id) return std::nullopt;
    return settled;
}

}  // namespace dispatch_rules

// Callers hold mutex_ around this call. It returns a copy of the entry, with both fields empty
// when the dispatch id has none.
InMemoryProviderDispatchReceiptStore::Dispatch InMemoryProviderDispatchReceiptStore::find(
    std::string_view dispatch_id) const {
    const auto found = dispatches_.find(dispatch_id);
    return found == dispatches_.end() ? Dispatch{} : found->second;
}

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(
    const ProviderDispatchReceipt& receipt) {
    std::lock_guard lock(mutex_);
    const auto result = dispatch_rules::persist(find(receipt.dispatch_id()).receipt, receipt);
    if (result == ProviderDispatchReceiptPutResult::Stored) {
        dispatches_[receipt.dispatch_id()].receipt = receipt;
    }
    return result;
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) {
    std::lock_guard lock(mutex_);
    const Dispatch dispatch = find(dispatch_id);
    return dispatch_rules::state(dispatch.receipt, dispatch.outcome);
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
    std::lock_guard lock(mutex_);
    const Dispatch dispatch = find(dispatch_id);
    const auto result =
        dispatch_rules::settle(dispatch_id, dispatch.receipt, dispatch.outcome, outcome);
    if (result == ProviderDispatchOutcomePutResult::Stored) {
        // Stored is returned only when a receipt is held, so the entry exists and the iterator
        // from find is valid.
        dispatches_.find(dispatch_id)->second.outcome = outcome;
    }
    return result;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) {
    std::lock_guard lock(mutex_);
    return dispatch_rules::outcome(find(dispatch_id).outcome, dispatch_receipt_id);
}

}  // namespace brindlax
