/*
 * Reads the fields of one JSON object with type and range checks, throwing std::invalid_argument
 * with a dotted path such as "what.key" on any mismatch. Each getter goes through field(), which
 * records the key, and finish() then refuses any field never read. A caller therefore reads every
 * expected field and calls finish() last. nested() reads a member as another reader whose path
 * extends this one.
 */
#include "brindlax/json_fields.hpp"

#include <limits>
#include <stdexcept>

namespace brindlax {

JsonFieldReader::JsonFieldReader(const json& object, std::string what)
    : object_(object), what_(std::move(what)) {
    // The object check is done here once, so every getter can look keys up without checking again.
    if (!object_.is_object()) {
        throw std::invalid_argument(what_ + " must be a JSON object, not " +
                                    std::string(object_.type_name()));
    }
}

const json& JsonFieldReader::field(const char* key) {
    const auto found = object_.find(key);
    if (found == object_.end()) {
        throw std::invalid_argument(what_ + " has no field '" + std::string(key) + "'");
    }
    // Recording the key here, for every getter, is what lets finish() tell read fields from
    // unknown ones.
    read_.insert(key);
    return *found;
}

void JsonFieldReader::fail(const char* key, const std::string& problem) const {
    throw std::invalid_argument(what_ + "." + key + " " + problem);
}

void JsonFieldReader::refuse(const char* key, const char* expected) const {
    fail(key, std::string("must be ") + expected);
}

const std::string& JsonFieldReader::text(const char* key) {
    const json& value = field(key);
    if (!value.is_string()) refuse(key, "a string");
    return value.get_ref<const std::string&>();
}

std::optional<std::string> JsonFieldReader::optional_text(const char* key) {
    const json& value = field(key);
    // Null gives nullopt, but a missing key still throws, because field() requires the key.
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) refuse(key, "a string or null");
    return value.get<std::string>();
}

std::uint64_t JsonFieldReader::unsigned64(const char* key) {
    const json& value = field(key);
    // Negative numbers and floats are refused, including whole-valued floats such as 3.0.
    if (!value.is_number_unsigned()) refuse(key, "an unsigned integer");
    return value.get<std::uint64_t>();
}

std::uint32_t JsonFieldReader::unsigned32(const char* key) {
    const std::uint64_t value = unsigned64(key);
    if (value > std::numeric_limits<std::uint32_t>::max()) refuse(key, "at most 4294967295");
    return static_cast<std::uint32_t>(value);
}

std::int32_t JsonFieldReader::int32(const char* key) {
    const json& value = field(key);
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    // An unsigned value is compared only with the maximum, and a signed one with both bounds. So
    // 2147483648 fails the first test and -2147483649 the second, while floats fail
    // is_number_integer.
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
                          : value.is_number_integer() && value.get<std::int64_t>() >= kMin &&
                                value.get<std::int64_t>() <= kMax;
    if (!fits) refuse(key, "a 32-bit integer");
    // Once the check passes, the value fits, so narrowing from int64 keeps it unchanged.
    return static_cast<std::int32_t>(value.get<std::int64_t>());
}

bool JsonFieldReader::flag(const char* key) {
    const json& value = field(key);
    if (!value.is_boolean()) refuse(key, "true or false");
    return value.get<bool>();
}

const json& JsonFieldReader::value(const char* key) { return field(key); }

const json& JsonFieldReader::object(const char* key) {
    const json& value = field(key);
    if (!value.is_object()) refuse(key, "an object");
    return value;
}

const json& JsonFieldReader::array(const char* key) {
    const json& value = field(key);
    if (!value.is_array()) refuse(key, "an array");
    return value;
}

const json& JsonFieldReader::object_or_null(const char* key) {
    const json& value = field(key);
    if (!value.is_object() && !value.is_null()) refuse(key, "an object or null");
    return value;
}

std::vector<std::string> JsonFieldReader::texts(const char* key) {
    std::vector<std::string> texts;
    // array() throws first if the field is not an array. A single non-string item refuses the
    // whole field.
    for (const json& item : array(key)) {
        if (!item.is_string()) refuse(key, "an array of strings");
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

JsonFieldReader JsonFieldReader::nested(const char* key) {
    // The key counts as read in this reader, but the nested reader tracks its own fields and needs
    // its own finish(). Its errors name the full path, such as "record.meta has no field 'x'".
    return JsonFieldReader(field(key), what_ + "." + key);
}

void JsonFieldReader::finish() const {
    // Only the first unknown key met in the object's iteration order is reported.
    for (const auto& [key, value] : object_.items()) {
        if (!read_.contains(key)) {
            throw std::invalid_argument(what_ + " has an unknown field '" + key + "'");
        }
    }
}

}  // namespace brindlax
