#pragma once

// Reading the JSON an agent sent. A missing or null field reads as empty; a field of the wrong
// type is refused with std::runtime_error naming the record and the field, so a faulty agent
// gives an error a user can act on instead of a half-read record.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::a2a::fields {

[[noreturn]] void refuse(std::string_view record, std::string_view why);

// `value` itself must be an object.
const json& object(const json& value, std::string_view record);
// The member, or nullptr when it is missing or null.
const json* find(const json& object, std::string_view key);

std::string text(const json& object, std::string_view key, std::string_view record);
std::optional<std::string> optional_text(const json& object, std::string_view key,
                                         std::string_view record);
bool flag(const json& object, std::string_view key, std::string_view record);
std::vector<std::string> texts(const json& object, std::string_view key, std::string_view record);
// Any JSON value, copied; null when missing.
json value(const json& object, std::string_view key);
// The elements of an array member (none when missing), each read by `read`.
template <class Read>
auto list(const json& object, std::string_view key, std::string_view record, Read read) {
    std::vector<decltype(read(object))> items;
    const json* array = find(object, key);
    if (array == nullptr) return items;
    if (!array->is_array()) refuse(record, "'" + std::string(key) + "' is not a list");
    items.reserve(array->size());
    for (const json& item : *array) items.push_back(read(item));
    return items;
}

}  // namespace brindlax::a2a::fields
