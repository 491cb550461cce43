/*
 * Makes, reads back and re-validates the receipts of two steps. One is assembling a turn's context
 * from an epoch and its artifacts; the other is transforming an epoch's artifacts into new ones.
 * Each receipt is checked against the epoch and artifact objects the caller passes, so create and
 * parse both need them, and a stored receipt reads back only against matching ones. Each create
 * checks, then builds a body without payloads. Each parse reads the fields, calls create and
 * compares the re-made record with the stored text.
 */
#include "brindlax/context/context_receipts.hpp"

#include <algorithm>
#include <utility>

#include "canonical_form.hpp"

namespace brindlax {
namespace {

using context_detail::CanonicalForm;
using context_detail::CanonicalReader;
using context_detail::FieldCheck;

constexpr const char* kAssemblyRecord = "context_assembly_receipt";
constexpr const char* kAssemblyWhat = "ContextAssemblyReceipt";
constexpr const char* kTransformRecord = "context_transform_receipt";
constexpr const char* kTransformWhat = "ContextTransformReceipt";

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns the first artifact with that id, or null when none has it; the pointer points into
// artifacts and is valid only while that vector is unchanged.
const ContextArtifact* find_artifact(const std::vector<ContextArtifact>& artifacts,
                                     const std::string& id) {
    for (const ContextArtifact& artifact : artifacts) {
        if (artifact.id() == id) return &artifact;
    }
    return nullptr;
}

// The receipt's ids must be those of the artifacts handed in, in their order.
void check_same_artifacts(const FieldCheck& check, const char* field,
                          const std::vector<std::string>& ids,
                          const std::vector<ContextArtifact>& artifacts) {
    check.distinct_digests(field, ids);
    // Equal length first, then each position: ids [A, B] against artifacts B, A fail, and so does
    // [A] against A, B.
    bool same = ids.size() == artifacts.size();
    for (std::size_t index = 0; same && index < ids.size(); ++index) {
        same = ids[index] == artifacts[index].id();
    }
    if (!same) check.fail(field, "must be the ids of the given artifacts, in their order");
}

void check_assembly(const ContextAssemblyReceiptData& data, const ContextEpoch& epoch,
                    const std::vector<ContextArtifact>& artifacts) {
    const FieldCheck check(kAssemblyWhat);
    if (data.context_epoch_id != epoch.id()) {
        check.fail("context_epoch_id", "must be the id of the given epoch, " + epoch.id());
    }
    check.digest("normalized_request_digest", data.normalized_request_digest);
    check.digest("message_window_digest", data.message_window_digest);
    check_same_artifacts(check, "artifact_ids", data.artifact_ids, artifacts);
    check.distinct_digests("required_skill_artifact_ids", data.required_skill_artifact_ids);
    // Each required skill must be one of the carried artifacts and of kind RequiredSkill. fail
    // throws, so the kind is never read through a null pointer.
    for (const std::string& id : data.required_skill_artifact_ids) {
        const ContextArtifact* skill = find_artifact(artifacts, id);
        if (skill == nullptr) {
            check.fail("required_skill_artifact_ids",
                       "names " + id + ", which the turn did not carry");
        }
        if (skill->kind() != ContextArtifactKind::RequiredSkill) {
            check.fail("required_skill_artifact_ids",
                       "names " + id + ", which is no RequiredSkill artifact");
        }
    }
    // The receipt's raw window may start no earlier than the epoch's. An epoch made by
    // ContextEpoch::create has raw_from_sequence at least 1, so this also keeps the receipt's
    // start at least 1 for the subtraction below. An empty window such as 7..6 passes.
    if (data.raw_from_sequence < epoch.raw_from_sequence()) {
        check.fail("raw_from_sequence", "must not come before the epoch's raw_from_sequence");
    }
    if (data.raw_through_sequence < data.raw_from_sequence - 1) {
        check.fail("raw_through_sequence", "must not come before raw_from_sequence - 1");
    }
    // Mandatory tokens are part of the estimate: 900 mandatory against 1200 estimated passes,
    // while 1300 fails.
    if (data.mandatory_input_tokens > data.estimated_input_tokens) {
        check.fail("mandatory_input_tokens", "must not exceed estimated_input_tokens");
    }
}

CanonicalForm assembly_form(const ContextAssemblyReceiptData& data) {
    json body = context_detail::record_body(kAssemblyRecord);
    body["context_epoch_id"] = data.context_epoch_id;
    body["normalized_request_digest"] = data.normalized_request_digest;
    body["message_window_digest"] = data.message_window_digest;
    body["artifact_ids"] = data.artifact_ids;
    body["required_skill_artifact_ids"] = data.required_skill_artifact_ids;
    body["raw_from_sequence"] = data.raw_from_sequence;
    body["raw_through_sequence"] = data.raw_through_sequence;
    body["estimated_input_tokens"] = data.estimated_input_tokens;
    body["mandatory_input_tokens"] = data.mandatory_input_tokens;
    return context_detail::canonical_form(kAssemblyWhat, std::move(body));
}

// The FieldCheck comes from the caller, so the same rules report under the receipt's name from
// create and under the validator's name from validate_context_transform_receipt.
void check_transform(const FieldCheck& check, const ContextTransformReceiptData& data,
                     const ContextEpoch& epoch, const std::vector<ContextArtifact>& inputs,
                     const std::vector<ContextArtifact>& outputs) {
    if (data.source_context_epoch_id != epoch.id()) {
        check.fail("source_context_epoch_id", "must be the id of the given epoch, " + epoch.id());
    }
    check.non_empty("transformer_identity", data.transformer_identity);
    check_same_artifacts(check, "input_artifact_ids", data.input_artifact_ids, inputs);
    check_same_artifacts(check, "output_artifact_ids", data.output_artifact_ids, outputs);
    // Every input must be one of the epoch's artifacts; the outputs are not checked against the
    // epoch.
    for (const std::string& id : data.input_artifact_ids) {
        if (!contains(epoch.artifact_ids(), id)) {
            check.fail("input_artifact_ids",
                       "names " + id + ", which is none of the epoch's artifacts");
        }
    }
    // With the loop below, this makes the preserved list exactly the required inputs, each carried
    // into the outputs. For example, take inputs A (required) and B with outputs C and A: only [A]
    // passes. [] misses A, and [A, B] names B, which is not required. With outputs C only, [A]
    // fails because A is not among the outputs.
    const auto& preserved = data.preserved_required_artifact_ids;
    check.distinct_digests("preserved_required_artifact_ids", preserved);
    for (const std::string& id : preserved) {
        const ContextArtifact* input = find_artifact(inputs, id);
        if (input == nullptr || !input->required()) {
            check.fail("preserved_required_artifact_ids",
                       "names " + id + ", which is no required input artifact");
        }
        if (!contains(data.output_artifact_ids, id)) {
            check.fail("preserved_required_artifact_ids",
                       "names " + id + ", which is not among the outputs");
        }
    }
    // This direction catches a required input that the preserved list leaves out, which the loop
    // above cannot see.
    for (const ContextArtifact& input : inputs) {
        if (input.required() && !contains(preserved, input.id())) {
            check.fail("preserved_required_artifact_ids",
                       "must name the required input artifact " + input.id());
        }
    }
}

CanonicalForm transform_form(const ContextTransformReceiptData& data) {
    json body = context_detail::record_body(kTransformRecord);
    body["source_context_epoch_id"] = data.source_context_epoch_id;
    body["transformer_identity"] = data.transformer_identity;
    body["input_artifact_ids"] = data.input_artifact_ids;
    body["output_artifact_ids"] = data.output_artifact_ids;
    body["preserved_required_artifact_ids"] = data.preserved_required_artifact_ids;
    return context_detail::canonical_form(kTransformWhat, std::move(body));
}

}  // namespace

ContextAssemblyReceipt ContextAssemblyReceipt::create(
    ContextAssemblyReceiptData data, const ContextEpoch& epoch,
    const std::vector<ContextArtifact>& artifacts) {
    check_assembly(data, epoch, artifacts);
    CanonicalForm form = assembly_form(data);
    return ContextAssemblyReceipt(
        make_content(std::move(data), std::move(form.id), std::move(form.text)));
}

ContextAssemblyReceipt ContextAssemblyReceipt::parse(
    std::string_view text, const ContextEpoch& epoch,
    const std::vector<ContextArtifact>& artifacts) {
    CanonicalReader stored(text, kAssemblyRecord, kAssemblyWhat);
    JsonFieldReader& fields = stored.fields();
    ContextAssemblyReceiptData data;
    data.context_epoch_id = fields.text("context_epoch_id");
    data.normalized_request_digest = fields.text("normalized_request_digest");
    data.message_window_digest = fields.text("message_window_digest");
    data.artifact_ids = fields.texts("artifact_ids");
    data.required_skill_artifact_ids = fields.texts("required_skill_artifact_ids");
    data.raw_from_sequence = fields.unsigned64("raw_from_sequence");
    data.raw_through_sequence = fields.unsigned64("raw_through_sequence");
    data.estimated_input_tokens = fields.unsigned64("estimated_input_tokens");
    data.mandatory_input_tokens = fields.unsigned64("mandatory_input_tokens");
    // create re-runs every check against the given epoch and artifacts, so a text whose fields
    // disagree with them fails here even when its bytes are canonical.
    ContextAssemblyReceipt receipt = create(std::move(data), epoch, artifacts);
    stored.require_same(receipt);
    return receipt;
}

ContextTransformReceipt ContextTransformReceipt::create(
    ContextTransformReceiptData data, const ContextEpoch& epoch,
    const std::vector<ContextArtifact>& inputs, const std::vector<ContextArtifact>& outputs) {
    check_transform(FieldCheck(kTransformWhat), data, epoch, inputs, outputs);
    CanonicalForm form = transform_form(data);
    return ContextTransformReceipt(
        make_content(std::move(data), std::move(form.id), std::move(form.text)));
}

ContextTransformReceipt ContextTransformReceipt::parse(
    std::string_view text, const ContextEpoch& epoch, const std::vector<ContextArtifact>& inputs,
    const std::vector<ContextArtifact>& outputs) {
    CanonicalReader stored(text, kTransformRecord, kTransformWhat);
    JsonFieldReader& fields = stored.fields();
    ContextTransformReceiptData data;
    data.source_context_epoch_id = fields.text("source_context_epoch_id");
    data.transformer_identity = fields.text("transformer_identity");
    data.input_artifact_ids = fields.texts("input_artifact_ids");
    data.output_artifact_ids = fields.texts("output_artifact_ids");
    data.preserved_required_artifact_ids = fields.texts("preserved_required_artifact_ids");
    ContextTransformReceipt receipt = create(std::move(data), epoch, inputs, outputs);
    stored.require_same(receipt);
    return receipt;
}

void validate_context_transform_receipt(const ContextTransformReceipt& receipt,
                                        const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs) {
    // Rebuilds the data from the receipt's accessors so that a receipt already made can be checked
    // again against the epoch, inputs and outputs the caller holds now. Nothing is re-made or
    // compared as text.
    const ContextTransformReceiptData data{
        receipt.source_context_epoch_id(), receipt.transformer_identity(),
        receipt.input_artifact_ids(), receipt.output_artifact_ids(),
        receipt.preserved_required_artifact_ids()};
    check_transform(FieldCheck("validate_context_transform_receipt"), data, epoch, inputs, outputs);
}

}  // namespace brindlax
