#include "canonical_form.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "brindlax/canonical_json.hpp"

namespace brindlax::context_detail {
namespace {

constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::size_t kDigestHexLength = 64;

}  // namespace

bool is_digest(std::string_view value) {
    if (value.size() != kDigestPrefix.size() + kDigestHexLength) return false;
    if (value.substr(0, kDigestPrefix.size()) != kDigestPrefix) return false;
    return std::all_of(value.begin() + static_cast<std::ptrdiff_t>(kDigestPrefix.size()),
                       value.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

json record_body(std::string_view record) {
    return json{{"record", record}, {"version", kRecordVersion}};
}

CanonicalForm canonical_form(std::string_view record, json body, const json& payloads) {
    try {
        CanonicalForm form;
        form.id = canonical_digest(body);
        body["id"] = form.id;
        for (const auto& [name, payload] : payloads.items()) body[name] = payload;
        form.text = canonical_json_text(body);
        return form;
    } catch (const std::invalid_argument& error) {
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
    std::set<std::string_view> seen;
    for (const std::string& value : values) {
        digest(field, value);
        if (!seen.insert(value).second) fail(field, "names " + value + " twice");
    }
}

FieldReader::FieldReader(json object, std::string what)
    : object_(std::move(object)), what_(std::move(what)) {
    if (!object_.is_object()) throw std::invalid_argument(what_ + " is not a JSON object");
}

void FieldReader::fail(std::string_view field, std::string_view problem) const {
    throw std::invalid_argument(what_ + ": " + std::string(field) + " " + std::string(problem));
}

const json& FieldReader::field(const char* name, bool (json::*is_kind)() const noexcept,
                               const char* kind) {
    const auto found = object_.find(name);
    if (found == object_.end()) fail(name, "is missing");
    if (!((*found).*is_kind)()) fail(name, std::string("must be ") + kind);
    read_.emplace_back(name);
    return *found;
}

std::string FieldReader::text(const char* name) {
    return field(name, &json::is_string, "a string").get<std::string>();
}

std::optional<std::string> FieldReader::optional_text(const char* name) {
    const auto found = object_.find(name);
    if (found != object_.end() && found->is_null()) {
        read_.emplace_back(name);
        return std::nullopt;
    }
    return text(name);
}

std::uint64_t FieldReader::count(const char* name) {
    const json& value = field(name, &json::is_number_integer, "an integer");
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.get<std::int64_t>() < 0) fail(name, "must not be negative");
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
}

std::int32_t FieldReader::int32(const char* name) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    const json& value = field(name, &json::is_number_integer, "an integer");
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))
            fail(name, "is out of range");
        return static_cast<std::int32_t>(value.get<std::uint64_t>());
    }
    const auto number = value.get<std::int64_t>();
    if (number < kMin || number > kMax) fail(name, "is out of range");
    return static_cast<std::int32_t>(number);
}

bool FieldReader::flag(const char* name) {
    return field(name, &json::is_boolean, "true or false").get<bool>();
}

std::vector<std::string> FieldReader::texts(const char* name) {
    std::vector<std::string> values;
    for (const json& item : field(name, &json::is_array, "a list")) {
        if (!item.is_string()) fail(name, "must hold strings only");
        values.push_back(item.get<std::string>());
    }
    return values;
}

json FieldReader::value(const char* name) {
    const auto found = object_.find(name);
    if (found == object_.end()) fail(name, "is missing");
    read_.emplace_back(name);
    return *found;
}

std::optional<json> FieldReader::optional_value(const char* name) {
    json stored = value(name);
    if (stored.is_null()) return std::nullopt;
    return stored;
}

void FieldReader::require_all_read() const {
    for (const auto& [name, member] : object_.items()) {
        if (std::find(read_.begin(), read_.end(), name) == read_.end()) {
            fail(name, "is no field of this record");
        }
    }
}

CanonicalReader::CanonicalReader(std::string_view text, std::string_view record,
                                 std::string_view what)
    : FieldReader(parse_json_text(text, std::string(what) + " text"), std::string(what) + " text"),
      text_(text),
      what_(what) {
    if (const std::string name = this->text("record"); name != record) {
        throw std::invalid_argument(what_ + ": the text holds a '" + name + "' record, not a '" +
                                    std::string(record) + "'");
    }
    if (count("version") != static_cast<std::uint64_t>(kRecordVersion)) {
        fail("version", "is not one this engine reads");
    }
    stored_id_ = this->text("id");
}

void CanonicalReader::require_same(const CanonicalForm& remade) const {
    require_all_read();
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
