#pragma once

// How the context records are written as canonical text and read back (docs/context.md).
//
// A record is a JSON object with a "record" name and a "version". Its id is the digest of the
// canonical text of its body: every field except "id" and the payloads. A payload (a history
// record's message, an artifact's content) is bound to the body through its digest, which the
// body carries, so a record may keep its payload elsewhere without changing its id. The stored
// text is the canonical text of body, id and payloads together.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/enum_names.hpp"
#include "brindlax/json.hpp"
#include "brindlax/json_fields.hpp"

namespace brindlax::context_detail {

inline constexpr std::int64_t kRecordVersion = 1;
// The deepest nesting of arrays and objects a stored text may have: parse reads no deeper, so
// create refuses a record whose text would be deeper, and every record it makes reads back.
inline constexpr std::size_t kMaxTextDepth = 256;

// The id and the stored text of one record.
struct CanonicalForm {
    std::string id;
    std::string text;
};

// `body` holds the record's fields; `payloads` the fields that the body binds by digest.
// Throws std::invalid_argument, prefixed with `record`, for a value without canonical text or one
// nested deeper than kMaxTextDepth.
CanonicalForm canonical_form(std::string_view record, json body,
                             const json& payloads = json::object());

// A body with the record's name and version, to which the caller adds the fields.
json record_body(std::string_view record);

bool is_digest(std::string_view value);

// Field checks that name the record and the field in their message.
class FieldCheck {
  public:
    explicit FieldCheck(std::string_view record) : record_(record) {}

    void non_empty(std::string_view field, const std::string& value) const;
    // "sha256:" and 64 lower-case hex digits.
    void digest(std::string_view field, std::string_view value) const;
    void optional_digest(std::string_view field, const std::optional<std::string>& value) const;
    void distinct_digests(std::string_view field, const std::vector<std::string>& values) const;
    // An enumeration value that names a member.
    template <class Enum, std::size_t N>
    void member(std::string_view field, const EnumNames<Enum, N>& names, Enum value) const {
        try {
            names.name(value);
        } catch (const std::invalid_argument& error) {
            fail(field, error.what());
        }
    }
    [[noreturn]] void fail(std::string_view field, std::string_view problem) const;

  private:
    std::string record_;
};

// A JSON value, or nothing when the stored value is null.
std::optional<json> read_optional_value(JsonFieldReader& fields, const char* key);

// Reads one stored record: the text must be one JSON object of the named record and version,
// whose fields the caller reads through fields(). `what` names the record's class in messages.
class CanonicalReader {
  public:
    CanonicalReader(std::string_view text, std::string_view record, std::string_view what);

    JsonFieldReader& fields() { return fields_; }

    // Call after reading every field: refuses fields no record of this kind has, then compares
    // the record re-made from the fields with the stored id and text, byte for byte.
    void require_same(const CanonicalForm& remade) const;
    template <class Record>
    void require_same(const Record& remade) const {
        require_same(CanonicalForm{remade.id(), remade.serialize_canonical()});
    }

  private:
    std::string_view text_;
    std::string what_;
    json object_;
    JsonFieldReader fields_;
    std::string stored_id_;
};

}  // namespace brindlax::context_detail
