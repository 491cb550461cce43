/*
 * Builds, parses and reads the record saying which program version is active for an owner scope,
 * at which generation and under which policy snapshot hash. create requires a non-empty
 * owner_scope and active_version_id, builds the body from the shared record header and the four
 * fields, and seals data and body into the shared State that supplies the id and canonical text.
 * parse opens sealed text, reads the same fields through a FieldReader ended with finish(), and
 * goes back through create.
 */
#include "brindlax/program/program_activation.hpp"

#include "brindlax/canonical_json.hpp"
#include "brindlax/json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

// activation_body writes this kind and parse passes it to open_sealed, so both sides must use this
// same constant.
constexpr const char* kRecord = "brindlax.program.activation";

json activation_body(const ProgramActivationData& data) {
    json body = detail::record_header(kRecord);
    body["owner_scope"] = data.owner_scope;
    body["active_version_id"] = data.active_version_id;
    body["generation"] = data.generation;
    body["policy_snapshot_hash"] = data.policy_snapshot_hash;
    return body;
}

}  // namespace

struct ProgramActivation::State : detail::SealedRecord<ProgramActivationData> {};

ProgramActivation ProgramActivation::create(ProgramActivationData data) {
    detail::require_non_empty(data.owner_scope, "ProgramActivation owner_scope");
    detail::require_non_empty(data.active_version_id, "ProgramActivation active_version_id");
    json body = activation_body(data);
    return ProgramActivation(detail::seal_state<State>(std::move(data), std::move(body)));
}

ProgramActivation ProgramActivation::parse(std::string_view text) {
    const json record = detail::open_sealed(text, kRecord, "id", "ProgramActivation");
    detail::FieldReader fields(record, "ProgramActivation");
    detail::read_header(fields, "id");
    ProgramActivationData data;
    data.owner_scope = fields.text("owner_scope");
    data.active_version_id = fields.text("active_version_id");
    data.generation = fields.unsigned64("generation");
    data.policy_snapshot_hash = fields.text("policy_snapshot_hash");
    fields.finish();
    // Building the record again through create reruns the non-empty checks on parsed data, so a
    // parsed record meets the same rules as one made directly.
    return create(std::move(data));
}

const std::string& ProgramActivation::owner_scope() const { return state_->data.owner_scope; }
const std::string& ProgramActivation::active_version_id() const {
    return state_->data.active_version_id;
}
std::uint64_t ProgramActivation::generation() const { return state_->data.generation; }
const std::string& ProgramActivation::policy_snapshot_hash() const {
    return state_->data.policy_snapshot_hash;
}
const std::string& ProgramActivation::id() const { return state_->id; }
std::string ProgramActivation::serialize_canonical() const { return state_->canonical_text; }

}  // namespace brindlax::program
