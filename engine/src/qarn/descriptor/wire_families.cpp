/*
 * Holds the fixed table of wire families the engine speaks and looks them up by exact id.
 */
#include "wire_families.hpp"

#include <array>

namespace qarn::descriptor {
namespace {

// Each row gives the id, key header, key scheme and version header; only anthropic.messages names
// a version header.
constexpr std::array<WireFamily, 5> kWireFamilies{{
    {"openai.chat", "authorization", "Bearer", ""},
    {"anthropic.messages", "x-api-key", "", "anthropic-version"},
    {"openai.responses", "authorization", "Bearer", ""},
    {"google.generate", "x-goog-api-key", "", ""},
    {"google.interactions", "x-goog-api-key", "", ""},
}};

}  // namespace

const WireFamily* find_wire_family(std::string_view id) {
    // A linear search with exact, case-sensitive matching.
    for (const auto& family : kWireFamilies) {
        if (family.id == id) {
            return &family;
        }
    }
    return nullptr;
}

std::string wire_family_names() {
    std::string names;
    for (const auto& family : kWireFamilies) {
        names += (names.empty() ? "" : ", ") + std::string(family.id);
    }
    return names;
}

}  // namespace qarn::descriptor
