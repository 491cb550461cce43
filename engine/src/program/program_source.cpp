/*
 * Builds, serializes and reads back the record of a single-script JavaScript program source.
 * from_javascript checks its inputs: an id that is non-empty, at most 256 bytes, without NUL bytes
 * and in UTF-8, and a text that passes the same checks and fits kMaxSourceTextBytes. It refuses
 * any imports or sealed modules. It then forms a JSON document of kind, id, text and source map,
 * and keeps that document's canonical digest as source_hash. parse reads a canonical record and
 * rebuilds the source through from_javascript, so every check runs again. It then requires the
 * recomputed hash to equal the stored one.
 */
#include "brindlax/program/program_source.hpp"

#include <cstring>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "record_text.hpp"

namespace brindlax::program {
namespace {

constexpr const char* kRecord = "brindlax.program.source";
constexpr std::size_t kMaxSourceIdBytes = 256;

// The NUL test comes first, since it gets its own error message.
void require_plain_text(const std::string& text, const std::string& what) {
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
        throw std::invalid_argument(what + " contains a NUL byte");
    }
    // Encoding the text as a JSON string doubles as the UTF-8 check: an invalid_argument from
    // canonical_json_text is reported as "not UTF-8", and other exceptions pass through unchanged.
    try {
        canonical_json_text(json(text));
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(what + " is not UTF-8");
    }
}

// The map is stored in its given order; entries are neither sorted nor deduplicated, so that order
// is part of the hashed document.
json source_map_to_json(const std::vector<SourceMapEntry>& entries) {
    json array = json::array();
    for (const auto& entry : entries) {
        array.push_back({{"generated_line", entry.generated_line},
                         {"generated_column", entry.generated_column},
                         {"original_source", entry.original_source},
                         {"original_line", entry.original_line},
                         {"original_column", entry.original_column}});
    }
    return array;
}

// Each array item is read as an object of the five fields written by source_map_to_json, and
// `what` names the item in errors. An empty array gives an empty map.
std::vector<SourceMapEntry> source_map_from_json(const json& array, const std::string& what) {
    std::vector<SourceMapEntry> entries;
    for (const json& item : array) {
        detail::FieldReader fields(item, what);
        SourceMapEntry entry;
        entry.generated_line = fields.unsigned32("generated_line");
        entry.generated_column = fields.unsigned32("generated_column");
        entry.original_source = fields.text("original_source");
        entry.original_line = fields.unsigned32("original_line");
        entry.original_column = fields.unsigned32("original_column");
        fields.finish();
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace

// kind keeps its JavaScript default in every State built here; document is what source_hash
// digests, and the other fields hold the same values unencoded.
struct ProgramSource::State {
    SourceKind kind = SourceKind::JavaScript;
    std::string source_id;
    std::string text;
    std::vector<SourceMapEntry> source_map;
    json document;
    std::string source_hash;
};

ProgramSource ProgramSource::from_javascript(std::string source_id, std::string source_text,
                                             std::vector<ImportRef> imports,
                                             std::vector<SourceMapEntry> source_map,
                                             std::vector<SealedJavaScriptModule> sealed_modules) {
    detail::require_non_empty(source_id, "source_id");
    // The limit counts bytes, not characters, so a multi-byte UTF-8 id reaches it with fewer than
    // 256 characters.
    if (source_id.size() > kMaxSourceIdBytes) {
        throw std::invalid_argument("source_id is longer than 256 bytes");
    }
    require_plain_text(source_id, "source_id");
    require_plain_text(source_text, "source_text");
    // The text is scanned for NUL bytes and UTF-8 before its size is checked, so an oversized text
    // is read in full before it is refused.
    if (source_text.size() > kMaxSourceTextBytes) {
        throw std::invalid_argument("source_text is larger than 16 MiB");
    }
    // The parameters are accepted but must be empty, so any import or sealed module is refused.
    if (!imports.empty() || !sealed_modules.empty()) {
        throw std::invalid_argument(
            "a program is one script: imports and sealed modules are not supported");
    }
    auto state = std::make_shared<State>();
    state->source_id = std::move(source_id);
    state->text = std::move(source_text);
    state->source_map = std::move(source_map);
    // Each source map entry's original_source must be plain text like the id; its line and column
    // numbers are not checked against the text.
    for (const auto& entry : state->source_map) {
        require_plain_text(entry.original_source, "source_map original_source");
    }
    state->document = {{"kind", detail::to_text(SourceKind::JavaScript)},
                       {"source_id", state->source_id},
                       {"text", state->text},
                       {"source_map", source_map_to_json(state->source_map)}};
    // The hash covers the kind, id, text and the whole source map, so a change to any of them
    // gives a different source_hash.
    state->source_hash = canonical_digest(state->document);
    return ProgramSource(std::move(state));
}

ProgramSource ProgramSource::parse(std::string_view text) {
    // open_record refuses text that is not canonical, or whose record name or schema_version does
    // not match.
    const json record = detail::open_record(text, kRecord, "ProgramSource");
    detail::FieldReader fields(record, "ProgramSource");
    detail::read_header(fields, "source_hash");
    const std::string hash = fields.text("source_hash");
    detail::FieldReader document = fields.nested("document");
    fields.finish();
    // The stored kind is checked before the rest of the document is read, so a non-JavaScript
    // source is refused early.
    const auto kind = document.enumerated<SourceKind>("kind");
    if (kind != SourceKind::JavaScript) {
        throw std::invalid_argument("ProgramSource text holds a " + detail::to_text(kind) +
                                    " source; this engine reads JavaScript sources");
    }
    std::string source_id = document.text("source_id");
    std::string source_text = document.text("text");
    auto source_map =
        source_map_from_json(document.array("source_map"), "ProgramSource.document.source_map[]");
    document.finish();
    // Rebuilding through from_javascript runs every check a new source gets and recomputes the
    // hash from the document's contents.
    ProgramSource source = from_javascript(std::move(source_id), std::move(source_text), {},
                                           std::move(source_map), {});
    // A mismatch means the document and its stored hash disagree, for example when the text was
    // edited and the hash was left as it was.
    if (source.source_hash() != hash) {
        throw std::invalid_argument(
            "ProgramSource text does not match its source_hash: it was changed after it was "
            "written");
    }
    return source;
}

SourceKind ProgramSource::kind() const { return state_->kind; }
const std::string& ProgramSource::source_id() const { return state_->source_id; }
const std::string& ProgramSource::source_hash() const { return state_->source_hash; }
const json& ProgramSource::document() const { return state_->document; }
const std::string& ProgramSource::text() const { return state_->text; }
const std::vector<SourceMapEntry>& ProgramSource::source_map() const { return state_->source_map; }

// canonical_json_text writes the record in canonical form, the form parse requires of its input.
std::string ProgramSource::serialize_canonical() const {
    json record = detail::record_header(kRecord);
    record["document"] = state_->document;
    record["source_hash"] = state_->source_hash;
    return canonical_json_text(record);
}

}  // namespace brindlax::program
