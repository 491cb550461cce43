/*
 * Creates, serializes and parses ProgramVersion records. create requires a non-empty bundle id and
 * ownership scope, and builds the record body from the common header plus every version field.
 * seal_state then gives the version its id and canonical text from that body. parse accepts only
 * text whose id matches its other members, reads every field and goes back through create. A
 * parsed version therefore passes the same checks as a new one and is sealed the same way.
 */
#include "brindlax/program/program_version.hpp"

#include "brindlax/canonical_json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

constexpr const char* kRecord = "brindlax.program.version";

json version_body(const ProgramVersionData& data) {
    json body = detail::record_header(kRecord);
    body["bundle_id"] = data.bundle_id;
    body["ownership_scope"] = data.ownership_scope;
    // The guarantee is stored as its text, such as "strict", and parse reads it back with
    // enumerated<ExecutionGuarantee>.
    body["execution_guarantee"] = detail::to_text(data.execution_guarantee);
    body["registry_fingerprint"] = data.registry_fingerprint;
    body["compiler_build_id"] = data.compiler_build_id;
    body["admission_profile_hash"] = data.admission_profile_hash;
    body["policy_snapshot_hash"] = data.policy_snapshot_hash;
    return body;
}

}  // namespace

struct ProgramVersion::State : detail::SealedRecord<ProgramVersionData> {};

ProgramVersion ProgramVersion::create(ProgramVersionData data) {
    detail::require_non_empty(data.bundle_id, "ProgramVersion bundle_id");
    detail::require_non_empty(data.ownership_scope, "ProgramVersion ownership_scope");
    json body = version_body(data);
    return ProgramVersion(detail::seal_state<State>(std::move(data), std::move(body)));
}

ProgramVersion ProgramVersion::parse(std::string_view text) {
    // open_sealed checks the canonical form, the record name, the schema_version and that the id
    // matches the digest of every other member.
    const json record = detail::open_sealed(text, kRecord, "id", "ProgramVersion");
    detail::FieldReader fields(record, "ProgramVersion");
    // read_header takes the record, schema_version and id members, so the version fields below are
    // what remain.
    detail::read_header(fields, "id");
    ProgramVersionData data;
    data.bundle_id = fields.text("bundle_id");
    data.ownership_scope = fields.text("ownership_scope");
    data.execution_guarantee = fields.enumerated<ExecutionGuarantee>("execution_guarantee");
    data.registry_fingerprint = fields.text("registry_fingerprint");
    data.compiler_build_id = fields.text("compiler_build_id");
    data.admission_profile_hash = fields.text("admission_profile_hash");
    data.policy_snapshot_hash = fields.text("policy_snapshot_hash");
    fields.finish();
    // The id is recomputed by create rather than taken from the text; open_sealed has already
    // checked that the stored id matches the content.
    return create(std::move(data));
}

const std::string& ProgramVersion::id() const { return state_->id; }
const std::string& ProgramVersion::bundle_id() const { return state_->data.bundle_id; }
const std::string& ProgramVersion::ownership_scope() const { return state_->data.ownership_scope; }
ExecutionGuarantee ProgramVersion::execution_guarantee() const {
    return state_->data.execution_guarantee;
}
const ProgramVersionData& ProgramVersion::data() const { return state_->data; }
// The stored sealed text is returned as it is, not rebuilt from the data.
std::string ProgramVersion::serialize_canonical() const { return state_->canonical_text; }

}  // namespace brindlax::program
