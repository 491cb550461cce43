#pragma once

// How the program records become canonical text and come back from it. Every record is one JSON
// object {"record": <name>, "schema_version": 1, ...fields, <seal>: digest} whose seal is the
// canonical digest of the object without the seal (canonical_json.hpp). Reading is strict: the
// text must be exactly the canonical text, every field must be there with its type, no other
// field may be, and the seal must match.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/canonical_json.hpp"
#include "brindlax/json.hpp"
#include "brindlax/json_fields.hpp"
#include "brindlax/program/program_enums.hpp"
#include "brindlax/program/registry_snapshot.hpp"
#include "brindlax/program/run_budget.hpp"

namespace brindlax::program::detail {

inline constexpr int kRecordSchemaVersion = 1;

// The enumerations' canonical texts.
std::string to_text(SourceKind value);
std::string to_text(ExecutionGuarantee value);
std::string to_text(ExecutableKind value);
std::string to_text(ProgramTerminalStatus value);
std::string to_text(ProgramPendingInputKind value);
std::string to_text(ProgramPendingState value);

// Reads one enumeration from its text; `what` names the field for the error.
template <class Enum>
Enum enum_from_text(const std::string& text, const std::string& what);

// A new record object with its name and schema version.
json record_header(std::string_view record);

// A sealed record's seal and its canonical text.
struct SealedText {
    std::string seal;
    std::string text;
};

// Seals the object `body` under `key`: the seal is the digest of its canonical text without
// `key`, and the text is its canonical text with the seal there.
SealedText sealed_text(json body, const char* key);

// What every sealed record keeps: the data it was written from, its id and its canonical text.
template <class Data>
struct SealedRecord {
    Data data;
    std::string id;
    std::string canonical_text;
};

// Seals `body` (the record written from `data`) under "id" into a new State, a SealedRecord.
template <class State, class Data>
std::shared_ptr<const State> seal_state(Data data, json body) {
    SealedText sealed = sealed_text(std::move(body), "id");
    auto state = std::make_shared<State>();
    state->id = std::move(sealed.seal);
    state->canonical_text = std::move(sealed.text);
    state->data = std::move(data);
    return state;
}

// Parses `text` as the canonical text of a record named `record`, of this schema version.
json open_record(std::string_view text, std::string_view record, const std::string& what);

// Parses `text` as the record `record` sealed under `key` and returns the object with the seal
// checked; `what` names the record in errors ("ProgramVersion").
json open_sealed(std::string_view text, std::string_view record, const char* key,
                 const std::string& what);

// The strict reader of a record's fields (json_fields.hpp), which also reads enumerations.
class FieldReader : public JsonFieldReader {
  public:
    using JsonFieldReader::JsonFieldReader;
    explicit FieldReader(JsonFieldReader reader) : JsonFieldReader(std::move(reader)) {}

    template <class Enum>
    Enum enumerated(const char* key) {
        return enum_from_text<Enum>(text(key), what() + "." + key);
    }
    // The reader of a nested object field.
    FieldReader nested(const char* key) { return FieldReader(JsonFieldReader::nested(key)); }
};

// Reads (and so admits) the header fields a parsed record holds beside its own: "record",
// "schema_version" and its seal, which open_record and open_sealed have checked.
void read_header(FieldReader& fields, const char* seal);

// Refuses (std::invalid_argument "<what> must not be empty") an empty text.
void require_non_empty(const std::string& text, const std::string& what);

json identity_to_json(const ExecutableIdentity& identity);
ExecutableIdentity identity_from_json(FieldReader fields);

json budget_to_json(const RunBudget& budget);
RunBudget budget_from_json(FieldReader fields);
json usage_to_json(const ProgramUsage& usage);
ProgramUsage usage_from_json(FieldReader fields);

}  // namespace brindlax::program::detail
