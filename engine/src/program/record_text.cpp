/*
 * Shared helpers for the program records. They map each enumeration to and from its record text,
 * and write the common record header. They seal and open canonical JSON records, and convert
 * identities, budgets and usage to and from JSON. A sealed record is a canonical JSON object
 * holding, under one key, a digest of all its other members. sealed_text writes that seal with
 * sha256_digest, and open_sealed compares it with canonical_digest of the object without the seal.
 * open_record refuses text not already in canonical form, so each record has a single accepted
 * text.
 */
#include "record_text.hpp"

#include <array>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"

namespace brindlax::program::detail {
namespace {

template <class Enum, std::size_t N>
using Texts = std::array<std::pair<Enum, const char*>, N>;

// Each table is searched linearly in both directions, so each value and each text should appear
// once; the order of entries only sets the order of names in error messages.
constexpr Texts<SourceKind, 3> kSourceKinds{{{SourceKind::CanonicalJson, "canonical_json"},
                                             {SourceKind::CppBuilder, "cpp_builder"},
                                             {SourceKind::JavaScript, "javascript"}}};
constexpr Texts<ExecutionGuarantee, 3> kGuarantees{{{ExecutionGuarantee::Strict, "strict"},
                                                    {ExecutionGuarantee::Recorded, "recorded"},
                                                    {ExecutionGuarantee::Unmanaged, "unmanaged"}}};
constexpr Texts<ExecutableKind, 3> kExecutableKinds{{{ExecutableKind::Node, "node"},
                                                     {ExecutableKind::Reducer, "reducer"},
                                                     {ExecutableKind::Condition, "condition"}}};
constexpr Texts<ProgramTerminalStatus, 8> kStatuses{
    {{ProgramTerminalStatus::Completed, "completed"},
     {ProgramTerminalStatus::Interrupted, "interrupted"},
     {ProgramTerminalStatus::Cancelled, "cancelled"},
     {ProgramTerminalStatus::BudgetExhausted, "budget_exhausted"},
     {ProgramTerminalStatus::TimedOut, "timed_out"},
     {ProgramTerminalStatus::Failed, "failed"},
     {ProgramTerminalStatus::AmbiguousEffect, "ambiguous_effect"},
     {ProgramTerminalStatus::CheckpointIncompatible, "checkpoint_incompatible"}}};
constexpr Texts<ProgramPendingInputKind, 2> kInputKinds{
    {{ProgramPendingInputKind::Input, "input"},
     {ProgramPendingInputKind::CapabilityResult, "capability_result"}}};
constexpr Texts<ProgramPendingState, 5> kPendingStates{
    {{ProgramPendingState::Awaiting, "awaiting"},
     {ProgramPendingState::Consumed, "consumed"},
     {ProgramPendingState::Expired, "expired"},
     {ProgramPendingState::Cancelled, "cancelled"},
     {ProgramPendingState::Ambiguous, "ambiguous"}}};

// A value missing from its table, for example an integer cast to the enumeration, is refused with
// its number in the message.
template <class Enum, std::size_t N>
std::string text_of(const Texts<Enum, N>& texts, Enum value) {
    for (const auto& [member, text] : texts) {
        if (member == value) return text;
    }
    throw std::invalid_argument("enumeration value " +
                                std::to_string(static_cast<long long>(value)) + " has no text");
}

// Matching is exact and case-sensitive. On a miss, the error lists every known text, such as "… is
// 'Strict', not one of strict, recorded, unmanaged".
template <class Enum, std::size_t N>
Enum member_of(const Texts<Enum, N>& texts, const std::string& text, const std::string& what) {
    for (const auto& [member, name] : texts) {
        if (text == name) return member;
    }
    std::string known;
    for (const auto& entry : texts)
        known += (known.empty() ? "" : ", ") + std::string(entry.second);
    throw std::invalid_argument(what + " is '" + text + "', not one of " + known);
}

}  // namespace

std::string to_text(SourceKind value) { return text_of(kSourceKinds, value); }
std::string to_text(ExecutionGuarantee value) { return text_of(kGuarantees, value); }
std::string to_text(ExecutableKind value) { return text_of(kExecutableKinds, value); }
std::string to_text(ProgramTerminalStatus value) { return text_of(kStatuses, value); }
std::string to_text(ProgramPendingInputKind value) { return text_of(kInputKinds, value); }
std::string to_text(ProgramPendingState value) { return text_of(kPendingStates, value); }

template <>
SourceKind enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kSourceKinds, text, what);
}
template <>
ExecutionGuarantee enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kGuarantees, text, what);
}
template <>
ExecutableKind enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kExecutableKinds, text, what);
}
template <>
ProgramTerminalStatus enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kStatuses, text, what);
}
template <>
ProgramPendingInputKind enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kInputKinds, text, what);
}
template <>
ProgramPendingState enum_from_text(const std::string& text, const std::string& what) {
    return member_of(kPendingStates, text, what);
}

// Every record starts with these two members, which open_record checks on reading.
json record_header(std::string_view record) {
    return {{"record", std::string(record)}, {"schema_version", kRecordSchemaVersion}};
}

// An object's canonical text is its members' texts in the order of their names, between braces:
// the texts with and without the seal share all other members', which are written once.
SealedText sealed_text(json body, const char* key) {
    // A prior seal member is removed, so the seal never covers an older seal of itself.
    if (!body.is_object()) throw std::invalid_argument("Only a JSON object can be sealed");
    body.erase(key);
    const std::string seal_name = key;
    std::string before;  // the members whose names come before the seal's
    std::string after;
    for (const auto& [name, value] : body.items()) {
        // JSON objects here iterate in key order, so each side keeps name order. For example, with
        // key "id", "bundle_id" goes before the seal and "schema_version" after it.
        std::string& text = name < seal_name ? before : after;
        if (!text.empty()) text += ',';
        text += canonical_json_text(name);
        text += ':';
        text += canonical_json_text(value);
    }
    // A comma joins the two halves only when both hold members; for example, an object whose only
    // members come after the seal gives "{" + after + "}".
    const std::string separator = before.empty() || after.empty() ? "" : ",";
    SealedText sealed;
    // The seal is the digest of the object's canonical text without the seal member.
    sealed.seal = sha256_digest("{" + before + separator + after + "}");
    const std::string seal_member =
        canonical_json_text(seal_name) + ":" + canonical_json_text(sealed.seal);
    // The seal member is then inserted in its own name's place, so the result is the canonical
    // text of the object with the seal added.
    sealed.text = "{" + before + (before.empty() ? "" : ",") + seal_member +
                  (after.empty() ? "" : ",") + after + "}";
    return sealed;
}

json open_record(std::string_view text, std::string_view record, const std::string& what) {
    json object = parse_json_text(text, what + " text");
    if (!object.is_object()) throw std::invalid_argument(what + " text is not a JSON object");
    // Re-encoding and comparing the text refuses any other spelling of the same JSON, such as
    // extra spaces, another key order or other number forms.
    if (canonical_json_text(object) != text) {
        throw std::invalid_argument(what + " text is not in canonical form");
    }
    const auto name = object.find("record");
    if (name == object.end() || !name->is_string() || name->get<std::string>() != record) {
        throw std::invalid_argument(what + " text is not a " + std::string(record) + " record");
    }
    const auto version = object.find("schema_version");
    // The schema version must equal kRecordSchemaVersion exactly; a missing or non-numeric member
    // is refused as well.
    if (version == object.end() || *version != kRecordSchemaVersion) {
        throw std::invalid_argument(what + " text has a schema_version this engine does not read");
    }
    return object;
}

json open_sealed(std::string_view text, std::string_view record, const char* key,
                 const std::string& what) {
    json object = open_record(text, record, what);
    const auto seal = object.find(key);
    if (seal == object.end() || !seal->is_string()) {
        throw std::invalid_argument(what + " text has no " + std::string(key));
    }
    // The digest is taken over a copy without the seal, while the object returned keeps it.
    json body = object;
    body.erase(key);
    if (canonical_digest(body) != seal->get<std::string>()) {
        throw std::invalid_argument(what + " text does not match its " + std::string(key) +
                                    ": it was changed after it was written");
    }
    return object;
}

// These three header members are only consumed here; their values were checked by open_record and
// open_sealed.
void read_header(FieldReader& fields, const char* seal) {
    fields.text("record");
    fields.value("schema_version");
    fields.text(seal);
}

void require_non_empty(const std::string& text, const std::string& what) {
    if (text.empty()) throw std::invalid_argument(what + " must not be empty");
}

json identity_to_json(const ExecutableIdentity& identity) {
    return {{"kind", to_text(identity.kind)},
            {"name", identity.name},
            {"semantic_version", identity.semantic_version},
            {"implementation_digest", identity.implementation_digest}};
}

// A braced initializer list evaluates its elements left to right, so the four fields are read in
// the order written before finish() is called.
ExecutableIdentity identity_from_json(FieldReader fields) {
    ExecutableIdentity identity{fields.enumerated<ExecutableKind>("kind"), fields.text("name"),
                                fields.text("semantic_version"),
                                fields.text("implementation_digest")};
    fields.finish();
    return identity;
}

// The member names here must match the ones budget_from_json reads, or a written budget would not
// read back.
json budget_to_json(const RunBudget& budget) {
    return {{"wall_time_ms", budget.wall_time_ms},
            {"model_tokens", budget.model_tokens},
            {"monetary_microunits", budget.monetary_microunits},
            {"max_concurrency", budget.max_concurrency},
            {"max_program_operations", budget.max_program_operations},
            {"max_core_steps", budget.max_core_steps},
            {"max_dynamic_compiles", budget.max_dynamic_compiles},
            {"max_child_depth", budget.max_child_depth},
            {"max_total_children", budget.max_total_children}};
}

// max_concurrency and max_child_depth are read as 32-bit values, matching their RunBudget fields;
// the others are read as 64-bit values.
RunBudget budget_from_json(FieldReader fields) {
    RunBudget budget;
    budget.wall_time_ms = fields.unsigned64("wall_time_ms");
    budget.model_tokens = fields.unsigned64("model_tokens");
    budget.monetary_microunits = fields.unsigned64("monetary_microunits");
    budget.max_concurrency = fields.unsigned32("max_concurrency");
    budget.max_program_operations = fields.unsigned64("max_program_operations");
    budget.max_core_steps = fields.unsigned64("max_core_steps");
    budget.max_dynamic_compiles = fields.unsigned64("max_dynamic_compiles");
    budget.max_child_depth = fields.unsigned32("max_child_depth");
    budget.max_total_children = fields.unsigned64("max_total_children");
    fields.finish();
    return budget;
}

json usage_to_json(const ProgramUsage& usage) {
    return {{"wall_time_ms", usage.wall_time_ms},
            {"model_tokens", usage.model_tokens},
            {"monetary_microunits", usage.monetary_microunits},
            {"program_operations", usage.program_operations},
            {"core_steps", usage.core_steps},
            {"peak_concurrency", usage.peak_concurrency}};
}

// peak_concurrency is the only 32-bit field; the names match usage_to_json so a written usage
// reads back.
ProgramUsage usage_from_json(FieldReader fields) {
    ProgramUsage usage;
    usage.wall_time_ms = fields.unsigned64("wall_time_ms");
    usage.model_tokens = fields.unsigned64("model_tokens");
    usage.monetary_microunits = fields.unsigned64("monetary_microunits");
    usage.program_operations = fields.unsigned64("program_operations");
    usage.core_steps = fields.unsigned64("core_steps");
    usage.peak_concurrency = fields.unsigned32("peak_concurrency");
    fields.finish();
    return usage;
}

}  // namespace brindlax::program::detail
