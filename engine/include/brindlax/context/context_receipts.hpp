#pragma once

// The receipts of what was done with context: the assembly of one provider turn's context under
// an epoch, and one transformation of context artifacts (for example a summary replacing older
// ones). Each receipt is checked against the epoch and the artifacts it names when it is made and
// when it is read back. Immutable and content-addressed like every context record
// (docs/context.md).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/context/canonical_record.hpp"
#include "brindlax/context/context_artifact.hpp"
#include "brindlax/context/context_epoch.hpp"

namespace brindlax {

struct ContextAssemblyReceiptData {
    std::string context_epoch_id;
    std::string normalized_request_digest;
    std::string message_window_digest;
    // The artifacts the turn carried, in prompt order, and those of them that are required
    // skills.
    std::vector<std::string> artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
    // The window of raw history the turn carried; through = from - 1 is the empty window.
    std::uint64_t raw_from_sequence = 0;
    std::uint64_t raw_through_sequence = 0;
    std::uint64_t estimated_input_tokens = 0;
    // The part of the estimate that required context takes, which no budget may drop.
    std::uint64_t mandatory_input_tokens = 0;
};

class ContextAssemblyReceipt : public CanonicalRecord<ContextAssemblyReceiptData> {
  public:
    // Checks every field against the epoch and `artifacts`, the artifacts the turn carried (in
    // the order of artifact_ids), and derives the id. Throws std::invalid_argument naming the
    // field for a receipt it refuses: another epoch's id, a request or window digest that is no
    // digest, artifact ids that are not those of `artifacts`, a required skill that the turn did
    // not carry or that is no RequiredSkill artifact, a raw window that starts before the
    // epoch's or runs backwards, or more mandatory tokens than estimated ones.
    static ContextAssemblyReceipt create(ContextAssemblyReceiptData data, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& artifacts);
    static ContextAssemblyReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& artifacts);

    const std::string& context_epoch_id() const { return data().context_epoch_id; }
    const std::string& normalized_request_digest() const {
        return data().normalized_request_digest;
    }
    const std::string& message_window_digest() const { return data().message_window_digest; }
    const std::vector<std::string>& artifact_ids() const { return data().artifact_ids; }
    const std::vector<std::string>& required_skill_artifact_ids() const {
        return data().required_skill_artifact_ids;
    }
    std::uint64_t raw_from_sequence() const { return data().raw_from_sequence; }
    std::uint64_t raw_through_sequence() const { return data().raw_through_sequence; }
    std::uint64_t estimated_input_tokens() const { return data().estimated_input_tokens; }
    std::uint64_t mandatory_input_tokens() const { return data().mandatory_input_tokens; }

  private:
    using CanonicalRecord::CanonicalRecord;
};

// The artifacts a turn must carry: context artifacts and required skills, by id.
struct RuntimeContextRequirements {
    std::vector<std::string> required_artifact_ids;
    std::vector<std::string> required_skill_artifact_ids;
};

struct ContextTransformReceiptData {
    std::string source_context_epoch_id;
    std::string transformer_identity;
    std::vector<std::string> input_artifact_ids;
    std::vector<std::string> output_artifact_ids;
    // The required input artifacts the transformation carried over unchanged into its output.
    std::vector<std::string> preserved_required_artifact_ids;
};

class ContextTransformReceipt : public CanonicalRecord<ContextTransformReceiptData> {
  public:
    // Checks the receipt as validate_context_transform_receipt does and derives the id.
    static ContextTransformReceipt create(ContextTransformReceiptData data,
                                          const ContextEpoch& epoch,
                                          const std::vector<ContextArtifact>& inputs,
                                          const std::vector<ContextArtifact>& outputs);
    static ContextTransformReceipt parse(std::string_view text, const ContextEpoch& epoch,
                                         const std::vector<ContextArtifact>& inputs,
                                         const std::vector<ContextArtifact>& outputs);

    const std::string& source_context_epoch_id() const { return data().source_context_epoch_id; }
    const std::string& transformer_identity() const { return data().transformer_identity; }
    const std::vector<std::string>& input_artifact_ids() const { return data().input_artifact_ids; }
    const std::vector<std::string>& output_artifact_ids() const {
        return data().output_artifact_ids;
    }
    const std::vector<std::string>& preserved_required_artifact_ids() const {
        return data().preserved_required_artifact_ids;
    }

  private:
    using CanonicalRecord::CanonicalRecord;
};

// Checks that `receipt` records a transformation of `inputs` into `outputs` under `epoch`: the
// epoch is the receipt's source, the artifact ids are those of the two lists in order, every
// input is one of the epoch's artifacts, the transformer is named, and every required input
// artifact appears unchanged among the outputs and in preserved_required_artifact_ids (which
// names nothing else). Throws std::invalid_argument saying which of these fails.
void validate_context_transform_receipt(const ContextTransformReceipt& receipt,
                                        const ContextEpoch& epoch,
                                        const std::vector<ContextArtifact>& inputs,
                                        const std::vector<ContextArtifact>& outputs);

}  // namespace brindlax
