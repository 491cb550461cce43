/*
 * Turns members of agent JSON into typed values. Every reader looks its key up through find, which
 * treats a missing member and an explicit null alike. A present member of the wrong type goes
 * through refuse, which throws std::runtime_error naming record and field. For example, record
 * "agent card" with key "name" gives "the agent sent an invalid agent card: 'name' is not a
 * string".
 */
#include "json_fields.hpp"

#include <stdexcept>

namespace brindlax::a2a::fields {
namespace {

// Appended piece by piece: GCC 12 warns (-Wrestrict) on "'" + std::string(...) at -O3.
std::string field_error(std::string_view key, std::string_view expected) {
    std::string text = "'";
    text.append(key).append("' is not ").append(expected);
    return text;
}

}  // namespace

void refuse(std::string_view record, std::string_view why) {
    throw std::runtime_error("the agent sent an invalid " + std::string(record) + ": " +
                             std::string(why));
}

const json& object(const json& value, std::string_view record) {
    if (!value.is_object()) refuse(record, "it is not a JSON object");
    return value;
}

const json* find(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string text(const json& object, std::string_view key, std::string_view record) {
    // A missing field and an empty string both read as "".
    return optional_text(object, key, record).value_or(std::string());
}

std::optional<std::string> optional_text(const json& object, std::string_view key,
                                         std::string_view record) {
    const json* member = find(object, key);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) refuse(record, field_error(key, "a string"));
    return member->get<std::string>();
}

bool flag(const json& object, std::string_view key, std::string_view record) {
    const json* member = find(object, key);
    // Missing or null reads as false.
    if (member == nullptr) return false;
    if (!member->is_boolean()) refuse(record, field_error(key, "true or false"));
    return member->get<bool>();
}

std::vector<std::string> texts(const json& object, std::string_view key, std::string_view record) {
    return list(object, key, record, [&](const json& item) {
        // One element that is not a string refuses the whole list.
        if (!item.is_string()) refuse(record, field_error(key, "a list of strings"));
        return item.get<std::string>();
    });
}

json value(const json& object, std::string_view key) {
    const json* member = find(object, key);
    // Missing and explicit null both give a null json.
    return member == nullptr ? json() : *member;
}

}  // namespace brindlax::a2a::fields
