#pragma once

// The journal of provider dispatches: a dispatch receipt is written before a governed provider
// call is sent, and an outcome receipt settles it once the call has ended, so that a dispatch
// whose outcome was never recorded can be found after a crash instead of being sent twice.
// Immutable and content-addressed like every context record (docs/context.md).

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlax/context/canonical_record.hpp"

namespace brindlax {

// What a receipt store knows about one dispatch. Unavailable: the store cannot tell (it must be
// treated as "unknown", never as "missing"). Missing: no receipt. AdmittedPending: a receipt
// without an outcome. The last three are the states an outcome receipt settles a dispatch in.
enum class ProviderDispatchState : std::uint8_t {
    Unavailable = 0,
    Missing = 1,
    AdmittedPending = 2,
    Succeeded = 3,
    Failed = 4,
    ReconciliationRequired = 5
};

struct ProviderDispatchReceiptData {
    std::string dispatch_id;
    std::string provider_binding_identity;
    std::string assembly_receipt_id;
    std::string normalized_request_digest;
    std::string model;  // empty: the provider's default model
};

class ProviderDispatchReceipt : public CanonicalRecord<ProviderDispatchReceiptData> {
  public:
    // Checks every field and derives the id. Throws std::invalid_argument naming the field for an
    // empty dispatch id or binding identity, or an assembly receipt id or request digest that is
    // no digest.
    static ProviderDispatchReceipt create(ProviderDispatchReceiptData data);
    static ProviderDispatchReceipt parse(std::string_view text);

    const std::string& dispatch_id() const { return data().dispatch_id; }
    const std::string& provider_binding_identity() const {
        return data().provider_binding_identity;
    }
    const std::string& assembly_receipt_id() const { return data().assembly_receipt_id; }
    const std::string& normalized_request_digest() const {
        return data().normalized_request_digest;
    }
    const std::string& model() const { return data().model; }

  private:
    using CanonicalRecord::CanonicalRecord;
};

struct ProviderDispatchOutcomeReceiptData {
    std::string dispatch_id;
    std::string dispatch_receipt_id;
    ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
    std::string response_digest;
    std::string error;
};

class ProviderDispatchOutcomeReceipt : public CanonicalRecord<ProviderDispatchOutcomeReceiptData> {
  public:
    // Checks every field and derives the id. Throws std::invalid_argument naming the field for an
    // empty dispatch id, a dispatch receipt id that is no digest, a state that settles nothing
    // (Unavailable, Missing, AdmittedPending), a success without a response digest or with an
    // error, a failure without an error, or a response digest that is no digest.
    static ProviderDispatchOutcomeReceipt create(ProviderDispatchOutcomeReceiptData data);
    static ProviderDispatchOutcomeReceipt parse(std::string_view text);

    const std::string& dispatch_id() const { return data().dispatch_id; }
    const std::string& dispatch_receipt_id() const { return data().dispatch_receipt_id; }
    ProviderDispatchState state() const { return data().state; }
    const std::string& response_digest() const { return data().response_digest; }
    const std::string& error() const { return data().error; }

  private:
    using CanonicalRecord::CanonicalRecord;
};

}  // namespace brindlax
