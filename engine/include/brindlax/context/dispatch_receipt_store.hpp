#pragma once

// Dispatch receipt stores: the journal of governed provider dispatches. A receipt is persisted
// before the provider is called and settled by an outcome after the call, so the state of every
// dispatch is known after a crash (docs/context.md):
//
//   Missing --persist--> AdmittedPending --settle--> Succeeded | Failed | ReconciliationRequired
//
// A store that cannot tell answers Unavailable, which a caller must treat as "unknown: do not
// dispatch again", never as Missing. Stores are safe to share between threads.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/context/dispatch_receipts.hpp"
#include "brindlax/fork_safety.hpp"

namespace brindlax {

enum class ProviderDispatchReceiptPutResult : std::uint8_t {
    Stored = 0,
    AlreadyPresent = 1,
    Conflict = 2
};
enum class ProviderDispatchOutcomePutResult : std::uint8_t {
    Stored = 0,
    AlreadyPresent = 1,
    Conflict = 2,
    MissingDispatch = 3
};

class ProviderDispatchReceiptStore {
  public:
    virtual ~ProviderDispatchReceiptStore() = default;

    // Stored for a new dispatch id, AlreadyPresent for this very receipt, Conflict when the
    // dispatch id has another receipt.
    virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
    // persist on behalf of a provider binding; stores keep receipts by dispatch id alone.
    virtual ProviderDispatchReceiptPutResult persist(std::string_view provider_binding_identity,
                                                     const ProviderDispatchReceipt& receipt) {
        static_cast<void>(provider_binding_identity);
        return persist(receipt);
    }
    virtual ProviderDispatchState state(std::string_view dispatch_id) = 0;
    // state on behalf of a provider binding.
    virtual ProviderDispatchState state(std::string_view provider_binding_identity,
                                        std::string_view dispatch_id) {
        static_cast<void>(provider_binding_identity);
        return state(dispatch_id);
    }
};

class ProviderDispatchOutcomeStore {
  public:
    virtual ~ProviderDispatchOutcomeStore() = default;

    // Settles a persisted dispatch. `dispatch_id` must be the outcome's (else
    // std::invalid_argument). MissingDispatch without a receipt; Conflict when the outcome names
    // another receipt or the dispatch was settled otherwise; AlreadyPresent for this very outcome.
    virtual ProviderDispatchOutcomePutResult settle(
        std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) = 0;
    // The outcome that settled the dispatch under that receipt, if any.
    virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(
        std::string_view dispatch_id, std::string_view dispatch_receipt_id) = 0;
};

// A receipt store whose journal survives the process. One implemented outside the engine (in
// Python) may not be able to tell a dispatch's state: the default answer is Unavailable.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                            public ProviderDispatchOutcomeStore {
  public:
    using ProviderDispatchReceiptStore::state;
    ProviderDispatchState state(std::string_view dispatch_id) override {
        static_cast<void>(dispatch_id);
        return ProviderDispatchState::Unavailable;
    }
};

// The decisions every receipt store takes, from what it holds for one dispatch id.
namespace dispatch_rules {

ProviderDispatchReceiptPutResult persist(const std::optional<ProviderDispatchReceipt>& held,
                                         const ProviderDispatchReceipt& receipt);
ProviderDispatchOutcomePutResult settle(
    std::string_view dispatch_id, const std::optional<ProviderDispatchReceipt>& held,
    const std::optional<ProviderDispatchOutcomeReceipt>& settled,
    const ProviderDispatchOutcomeReceipt& outcome);
ProviderDispatchState state(const std::optional<ProviderDispatchReceipt>& held,
                            const std::optional<ProviderDispatchOutcomeReceipt>& settled);
std::optional<ProviderDispatchOutcomeReceipt> outcome(
    const std::optional<ProviderDispatchOutcomeReceipt>& settled,
    std::string_view dispatch_receipt_id);

}  // namespace dispatch_rules

// A receipt store in this process's memory; it answers state, but is not durable.
class InMemoryProviderDispatchReceiptStore final : public ProviderDispatchReceiptStore,
                                                   public ProviderDispatchOutcomeStore {
  public:
    using ProviderDispatchReceiptStore::persist;
    using ProviderDispatchReceiptStore::state;

    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
    ProviderDispatchState state(std::string_view dispatch_id) override;
    ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                            const ProviderDispatchOutcomeReceipt& outcome) override;
    std::optional<ProviderDispatchOutcomeReceipt> outcome(
        std::string_view dispatch_id, std::string_view dispatch_receipt_id) override;

  private:
    struct Dispatch {
        std::optional<ProviderDispatchReceipt> receipt;
        std::optional<ProviderDispatchOutcomeReceipt> outcome;
    };

    Dispatch find(std::string_view dispatch_id) const;

    ForkSafeMutex mutex_;  // a forked child inherits the store whole
    std::map<std::string, Dispatch, std::less<>> dispatches_;
};

}  // namespace brindlax
