/*
 * Builds, seals and reads back program bundle records. create checks each core's definition hash,
 * turns the data into a JSON body with bundle_body and seals data and body into shared State.
 * parse opens sealed text, rebuilds the data with bundle_data_from_json, checks the hashes again
 * and keeps the given text as the canonical text. The accessors read only that shared State.
 */
#include "brindlax/program/program_bundle.hpp"

#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

// Written into the header by bundle_body and expected by parse, so one constant keeps both sides
// on the same record name.
constexpr const char* kRecord = "brindlax.program.bundle";

// Writes the five keys that diagnostic_from_json reads back; witness goes in as whatever JSON
// value the diagnostic holds.
json diagnostic_to_json(const ProgramDiagnostic& diagnostic) {
    return {{"code", diagnostic.code},
            {"path", diagnostic.path},
            {"message", diagnostic.message},
            {"witness", diagnostic.witness},
            {"severity", diagnostic.severity}};
}

// Reads the keys in the order the ProgramDiagnostic aggregate takes them, so reordering its
// members would change which key fills which field.
ProgramDiagnostic diagnostic_from_json(detail::FieldReader fields) {
    ProgramDiagnostic diagnostic{fields.text("code"), fields.text("path"), fields.text("message"),
                                 fields.value("witness"), fields.text("severity")};
    fields.finish();
    return diagnostic;
}

// The key names here are the ones bundle_data_from_json reads, so a field added on one side must
// be added on the other for a bundle to read back. Executables, cores and diagnostics keep the
// order of the vectors in data.
json bundle_body(const ProgramBundleData& data) {
    json body = detail::record_header(kRecord);
    body["source_kind"] = detail::to_text(data.source_kind);
    body["source_id"] = data.source_id;
    body["source_hash"] = data.source_hash;
    body["compiler"] = {{"build_id", data.compiler_build_id},
                        {"config_version", data.config_version},
                        {"runtime_config_digest", data.runtime_config_digest},
                        {"sealing", data.sealing}};
    body["registry_fingerprint"] = data.registry_fingerprint;
    body["execution_guarantee"] = detail::to_text(data.execution_guarantee);
    body["program"] = data.program;
    json executables = json::array();
    for (const auto& identity : data.executables) {
        executables.push_back(detail::identity_to_json(identity));
    }
    body["executables"] = std::move(executables);
    body["required_capabilities"] = data.required_capabilities;
    body["declared_effects"] = data.declared_effects;
    json cores = json::array();
    for (const auto& core : data.sealed_core_definitions) {
        cores.push_back({{"name", core.name},
                         {"definition_hash", core.definition_hash},
                         {"definition", core.definition}});
    }
    body["sealed_core_definitions"] = std::move(cores);
    json diagnostics = json::array();
    for (const auto& diagnostic : data.diagnostics) {
        diagnostics.push_back(diagnostic_to_json(diagnostic));
    }
    body["diagnostics"] = std::move(diagnostics);
    return body;
}

// Mirrors bundle_body key for key; the four compiler fields are read through their own nested
// reader, and each array item gets a reader labelled with its place in the record.
ProgramBundleData bundle_data_from_json(const json& record) {
    detail::FieldReader fields(record, "ProgramBundle");
    detail::read_header(fields, "id");
    ProgramBundleData data;
    data.source_kind = fields.enumerated<SourceKind>("source_kind");
    data.source_id = fields.text("source_id");
    data.source_hash = fields.text("source_hash");
    auto compiler = fields.nested("compiler");
    data.compiler_build_id = compiler.text("build_id");
    data.config_version = compiler.text("config_version");
    data.runtime_config_digest = compiler.text("runtime_config_digest");
    data.sealing = compiler.text("sealing");
    compiler.finish();
    data.registry_fingerprint = fields.text("registry_fingerprint");
    data.execution_guarantee = fields.enumerated<ExecutionGuarantee>("execution_guarantee");
    data.program = fields.object("program");
    for (const json& item : fields.array("executables")) {
        data.executables.push_back(
            detail::identity_from_json(detail::FieldReader(item, "ProgramBundle.executables[]")));
    }
    data.required_capabilities = fields.texts("required_capabilities");
    data.declared_effects = fields.texts("declared_effects");
    for (const json& item : fields.array("sealed_core_definitions")) {
        detail::FieldReader core(item, "ProgramBundle.sealed_core_definitions[]");
        data.sealed_core_definitions.push_back(
            {core.text("name"), core.text("definition_hash"), core.object("definition")});
        core.finish();
    }
    for (const json& item : fields.array("diagnostics")) {
        data.diagnostics.push_back(
            diagnostic_from_json(detail::FieldReader(item, "ProgramBundle.diagnostics[]")));
    }
    fields.finish();
    return data;
}

// Recomputes canonical_digest of each definition and throws invalid_argument naming the first core
// whose stored hash differs; an empty list passes.
void check_definition_hashes(const std::vector<SealedCoreDefinition>& cores) {
    for (const auto& core : cores) {
        if (canonical_digest(core.definition) != core.definition_hash) {
            throw std::invalid_argument("sealed core definition '" + core.name +
                                        "' does not match its definition_hash: it was changed "
                                        "after it was sealed");
        }
    }
}

}  // namespace

// The digest is taken before definition is moved into the result; taking it after the move would
// digest a moved-from value.
SealedCoreDefinition seal_core_definition(std::string name, json definition) {
    std::string hash = canonical_digest(definition);
    return {std::move(name), std::move(hash), std::move(definition)};
}

struct ProgramBundle::State : detail::SealedRecord<ProgramBundleData> {};

// Hashes are checked before the body is built, so a core edited after seal_core_definition stops
// creation before anything is sealed.
ProgramBundle ProgramBundle::create(ProgramBundleData data) {
    check_definition_hashes(data.sealed_core_definitions);
    json body = bundle_body(data);
    return ProgramBundle(detail::seal_state<State>(std::move(data), std::move(body)));
}

// The id comes from the record as read and canonical_text is the exact input text, not a
// re-serialization; the hashes are checked only after the whole record has been read.
ProgramBundle ProgramBundle::parse(std::string_view text) {
    const json record = detail::open_sealed(text, kRecord, "id", "ProgramBundle");
    ProgramBundleData data = bundle_data_from_json(record);
    check_definition_hashes(data.sealed_core_definitions);
    auto state = std::make_shared<State>();
    state->id = record["id"].get<std::string>();
    state->canonical_text = std::string(text);
    state->data = std::move(data);
    return ProgramBundle(std::move(state));
}

const std::string& ProgramBundle::id() const { return state_->id; }
SourceKind ProgramBundle::source_kind() const { return state_->data.source_kind; }
const std::string& ProgramBundle::source_hash() const { return state_->data.source_hash; }
ExecutionGuarantee ProgramBundle::execution_guarantee() const {
    return state_->data.execution_guarantee;
}
const std::vector<SealedCoreDefinition>& ProgramBundle::sealed_core_definitions() const {
    return state_->data.sealed_core_definitions;
}
const std::vector<ProgramDiagnostic>& ProgramBundle::diagnostics() const {
    return state_->data.diagnostics;
}
const ProgramBundleData& ProgramBundle::data() const { return state_->data; }
// For a parsed bundle this returns the input text verbatim, which is what ProgramCatalog's reread
// parses again.
std::string ProgramBundle::serialize_canonical() const { return state_->canonical_text; }

}  // namespace brindlax::program
