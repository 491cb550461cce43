/*
 * Makes and reads back the two records of a provider dispatch. The dispatch receipt ties a
 * dispatch id to an assembly receipt id and a request digest; the outcome receipt names the
 * dispatch receipt it settles. Each create checks the fields and writes a canonical form with no
 * payloads. Each parse reads every field, re-makes the record through create, and requires the
 * stored id and text to match.
 */
#include "brindlax/context/dispatch_receipts.hpp"

#include <utility>

#include "canonical_form.hpp"
#include "record_names.hpp"

namespace brindlax {
namespace {

using context_detail::CanonicalForm;
using context_detail::CanonicalReader;
using context_detail::FieldCheck;

constexpr const char* kReceiptRecord = "provider_dispatch_receipt";
constexpr const char* kReceiptWhat = "ProviderDispatchReceipt";
constexpr const char* kOutcomeRecord = "provider_dispatch_outcome_receipt";
constexpr const char* kOutcomeWhat = "ProviderDispatchOutcomeReceipt";

void check_receipt(const ProviderDispatchReceiptData& data) {
    const FieldCheck check(kReceiptWhat);
    check.non_empty("dispatch_id", data.dispatch_id);
    check.non_empty("provider_binding_identity", data.provider_binding_identity);
    check.digest("assembly_receipt_id", data.assembly_receipt_id);
    check.digest("normalized_request_digest", data.normalized_request_digest);
}

CanonicalForm receipt_form(const ProviderDispatchReceiptData& data) {
    json body = context_detail::record_body(kReceiptRecord);
    body["dispatch_id"] = data.dispatch_id;
    body["provider_binding_identity"] = data.provider_binding_identity;
    body["assembly_receipt_id"] = data.assembly_receipt_id;
    body["normalized_request_digest"] = data.normalized_request_digest;
    // model is written as given; check_receipt places no rule on it, so it may be empty.
    body["model"] = data.model;
    return context_detail::canonical_form(kReceiptWhat, std::move(body));
}

void check_outcome(const ProviderDispatchOutcomeReceiptData& data) {
    const FieldCheck check(kOutcomeWhat);
    check.non_empty("dispatch_id", data.dispatch_id);
    check.digest("dispatch_receipt_id", data.dispatch_receipt_id);
    // Only three states are accepted: Succeeded needs a response digest and no error, Failed needs
    // an error, and ReconciliationRequired needs neither. The store's state() reports a held
    // outcome's state, so a dispatch with an outcome never reads as pending.
    switch (data.state) {
        case ProviderDispatchState::Succeeded:
            check.digest("response_digest", data.response_digest);
            if (!data.error.empty()) check.fail("error", "must be empty for a success");
            return;
        case ProviderDispatchState::Failed:
            check.non_empty("error", data.error);
            break;
        case ProviderDispatchState::ReconciliationRequired:
            break;
        // member runs first, so a value that names no member fails with the enumeration's message.
        // A named state outside the three then fails with the message below.
        default:
            check.member("state", context_detail::kDispatchStates, data.state);
            check.fail("state", "must be Succeeded, Failed or ReconciliationRequired");
    }
    // Reached only for Failed and ReconciliationRequired. There the response digest is optional,
    // but it must be well formed when given: an empty string passes, and 64 hex digits without the
    // sha256: prefix fail.
    if (!data.response_digest.empty()) check.digest("response_digest", data.response_digest);
}

CanonicalForm outcome_form(const ProviderDispatchOutcomeReceiptData& data) {
    json body = context_detail::record_body(kOutcomeRecord);
    body["dispatch_id"] = data.dispatch_id;
    body["dispatch_receipt_id"] = data.dispatch_receipt_id;
    body["state"] = context_detail::kDispatchStates.name(data.state);
    // response_digest and error are always written, as empty strings when unset, so every outcome
    // body has the same fields.
    body["response_digest"] = data.response_digest;
    body["error"] = data.error;
    return context_detail::canonical_form(kOutcomeWhat, std::move(body));
}

}  // namespace

ProviderDispatchReceipt ProviderDispatchReceipt::create(ProviderDispatchReceiptData data) {
    check_receipt(data);
    CanonicalForm form = receipt_form(data);
    return ProviderDispatchReceipt(
        make_content(std::move(data), std::move(form.id), std::move(form.text)));
}

ProviderDispatchReceipt ProviderDispatchReceipt::parse(std::string_view text) {
    CanonicalReader stored(text, kReceiptRecord, kReceiptWhat);
    JsonFieldReader& fields = stored.fields();
    ProviderDispatchReceiptData data;
    data.dispatch_id = fields.text("dispatch_id");
    data.provider_binding_identity = fields.text("provider_binding_identity");
    data.assembly_receipt_id = fields.text("assembly_receipt_id");
    data.normalized_request_digest = fields.text("normalized_request_digest");
    data.model = fields.text("model");
    ProviderDispatchReceipt receipt = create(std::move(data));
    stored.require_same(receipt);
    return receipt;
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::create(
    ProviderDispatchOutcomeReceiptData data) {
    check_outcome(data);
    CanonicalForm form = outcome_form(data);
    return ProviderDispatchOutcomeReceipt(
        make_content(std::move(data), std::move(form.id), std::move(form.text)));
}

ProviderDispatchOutcomeReceipt ProviderDispatchOutcomeReceipt::parse(std::string_view text) {
    CanonicalReader stored(text, kOutcomeRecord, kOutcomeWhat);
    JsonFieldReader& fields = stored.fields();
    ProviderDispatchOutcomeReceiptData data;
    data.dispatch_id = fields.text("dispatch_id");
    data.dispatch_receipt_id = fields.text("dispatch_receipt_id");
    data.state = fields.member("state", context_detail::kDispatchStates);
    data.response_digest = fields.text("response_digest");
    data.error = fields.text("error");
    ProviderDispatchOutcomeReceipt outcome = create(std::move(data));
    stored.require_same(outcome);
    return outcome;
}

}  // namespace brindlax
