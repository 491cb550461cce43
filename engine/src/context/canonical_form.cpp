/*
 * Makes and checks the canonical text of stored records. canonical_form digests the body it is
 * given into an id, then adds the id and the payloads and writes canonical JSON text. It refuses
 * nesting past kMaxTextDepth and puts the record name before any refusal. FieldCheck throws
 * std::invalid_argument naming the record and the field. CanonicalReader parses a stored text,
 * checks its record name and version and keeps its id; require_same then demands that a form
 * remade by the caller has that id and exactly that text.
 */
#include "canonical_form.hpp"

#include <limits>
#include <set>

#include "brindlax/canonical_json.hpp"
#include "qarn/digest.hpp"

namespace brindlax::context_detail {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestHexLength = 64;

// Whether arrays and objects nest deeper than `limit` levels; looks no deeper than that.
bool nests_deeper(const json& value, std::size_t limit) {
    // Scalars never nest; with limit 1, {"a":[1]} nests too deep while {"a":1} does not. The walk
    // stops at the limit, so it looks no more than limit levels down.
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    for (const json& member : value) {
        if (nests_deeper(member, limit - 1)) return true;
    }
    return false;
}

}  // namespace

bool is_digest(std::string_view value) {
    // Length is checked first: 7 prefix characters plus 64 hex digits, 71 in all.
    if (value.size() != kDigestPrefix.size() + kDigestHexLength) return false;
    if (value.substr(0, kDigestPrefix.size()) != kDigestPrefix) return false;
    return qarn::is_sha256_hex(value.substr(kDigestPrefix.size()));
}

json record_body(std::string_view record) {
    return json{{"record", record}, {"version", kRecordVersion}};
}

CanonicalForm canonical_form(std::string_view record, json body, const json& payloads) {
    try {
        CanonicalForm form;
        // The id is taken before the id and the payloads are added, so the payloads do not change
        // it.
        form.id = canonical_digest(body);
        body["id"] = form.id;
        for (const auto& [name, payload] : payloads.items()) body[name] = payload;
        if (nests_deeper(body, kMaxTextDepth)) {
            throw std::invalid_argument("its text would nest deeper than " +
                                        std::to_string(kMaxTextDepth) + " levels");
        }
        form.text = canonical_json_text(body);
        return form;
    } catch (const std::invalid_argument& error) {
        // Only invalid_argument gets the record-name prefix; other exceptions pass unchanged.
        throw std::invalid_argument(std::string(record) + ": " + error.what());
    }
}

void FieldCheck::fail(std::string_view field, std::string_view problem) const {
    throw std::invalid_argument(record_ + ": " + std::string(field) + " " + std::string(problem));
}

void FieldCheck::non_empty(std::string_view field, const std::string& value) const {
    if (value.empty()) fail(field, "must not be empty");
}

void FieldCheck::digest(std::string_view field, std::string_view value) const {
    if (!is_digest(value))
        fail(field, "must be a digest of the form sha256:<64 lower-case hex digits>");
}

void FieldCheck::optional_digest(std::string_view field,
                                 const std::optional<std::string>& value) const {
    if (value) digest(field, *value);
}

void FieldCheck::distinct_digests(std::string_view field,
                                  const std::vector<std::string>& values) const {
    // The views point into the strings of values, which outlive the loop.
    std::set<std::string_view> seen;
    for (const std::string& value : values) {
        digest(field, value);
        // Each value is checked as a digest before the duplicate test.
        if (!seen.insert(value).second) fail(field, "names " + value + " twice");
    }
}

std::optional<json> read_optional_value(JsonFieldReader& fields, const char* key) {
    const json& value = fields.value(key);
    // A null value reads as no value.
    if (value.is_null()) return std::nullopt;
    return value;
}

CanonicalReader::CanonicalReader(std::string_view text, std::string_view record,
                                 std::string_view what)
    : text_(text),
      what_(what),
      object_(parse_json_text(text, what_ + " text", kMaxTextDepth)),
      fields_(object_, what_ + " text") {
    if (const std::string& name = fields_.text("record"); name != record) {
        throw std::invalid_argument(what_ + ": the text holds a '" + name + "' record, not a '" +
                                    std::string(record) + "'");
    }
    if (fields_.unsigned64("version") != static_cast<std::uint64_t>(kRecordVersion)) {
        fields_.fail("version", "is not one this engine reads");
    }
    stored_id_ = fields_.text("id");
}

void CanonicalReader::require_same(const CanonicalForm& remade) const {
    // finish runs first, so its refusal comes before the id and text checks.
    fields_.finish();
    // A change in content shows as an id mismatch, while the same content written with other
    // spacing or member order shows only as a text mismatch.
    if (remade.id != stored_id_) {
        throw std::invalid_argument(what_ + ": the stored id " + stored_id_ +
                                    " does not match the record's content, whose id is " +
                                    remade.id);
    }
    if (remade.text != text_) {
        throw std::invalid_argument(what_ + ": the text is not in canonical form");
    }
}

}  // namespace brindlax::context_detail
