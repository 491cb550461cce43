/*
 * Checks and repairs UTF-8 one sequence at a time, using a lead-byte table that gives each
 * sequence's length and the allowed range of its second byte. The table ensures that only
 * well-formed sequences are accepted.
 */
#include "brindlax/utf8.hpp"

namespace brindlax {
namespace {

struct Utf8Lead {
    std::size_t length;                     // bytes in the sequence
    unsigned char second_low, second_high;  // range of its second byte
};

// What a lead byte starts; a length of 0 means no sequence starts with this byte.
Utf8Lead utf8_lead(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xc2 && lead <= 0xdf) return {2, 0x80, 0xbf};
    if (lead == 0xe0) return {3, 0xa0, 0xbf};
    if (lead == 0xed) return {3, 0x80, 0x9f};
    if (lead >= 0xe1 && lead <= 0xef) return {3, 0x80, 0xbf};
    if (lead == 0xf0) return {4, 0x90, 0xbf};
    if (lead >= 0xf1 && lead <= 0xf3) return {4, 0x80, 0xbf};
    if (lead == 0xf4) return {4, 0x80, 0x8f};
    return {0, 0, 0};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const Utf8Lead lead = utf8_lead(byte(0));
    // An invalid lead gives 0 and a single byte gives 1; neither needs further checks.
    if (lead.length <= 1) return lead.length;
    // A sequence cut off by the end of the text counts as invalid.
    if (lead.length > text.size()) return 0;
    if (byte(1) < lead.second_low || byte(1) > lead.second_high) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        // Every byte after the second must be a continuation byte.
        if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
    }
    return lead.length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    // An empty text is valid.
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

bool is_valid_utf8_json(const json& value) {
    // Object keys are checked as well as values; numbers, booleans and null are always valid.
    if (value.is_string()) return is_valid_utf8(value.get_ref<const std::string&>());
    if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            if (!is_valid_utf8(key) || !is_valid_utf8_json(member)) return false;
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            if (!is_valid_utf8_json(element)) return false;
        }
    }
    return true;
}

std::string valid_utf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = utf8_sequence_length(text);
        // An invalid byte is replaced and skipped one at a time: the two bytes "\xE2\x82" at the
        // end become two replacement sequences, because the cut-off lead fails first and then the
        // lone continuation byte fails.
        valid.append(length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(0, length));
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return valid;
}

}  // namespace brindlax
