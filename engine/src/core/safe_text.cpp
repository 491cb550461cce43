#include "brindlax/safe_text.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/utf8.hpp"

namespace brindlax {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr std::size_t kShortestCredential = 8;

// One character of a secret: a well-formed UTF-8 sequence with its code point, or a lone byte
// that stands only for itself.
struct SecretCharacter {
    std::string_view bytes;
    std::optional<char32_t> code_point;
};

std::vector<SecretCharacter> characters_of(std::string_view secret) {
    std::vector<SecretCharacter> characters;
    while (!secret.empty()) {
        const std::size_t length = utf8_sequence_length(secret);
        if (length == 0) {
            characters.push_back({secret.substr(0, 1), std::nullopt});
            secret.remove_prefix(1);
            continue;
        }
        char32_t code_point = static_cast<unsigned char>(secret.front());
        if (length > 1) {
            code_point &= 0xFFu >> (length + 1);
            for (std::size_t at = 1; at < length; ++at) {
                code_point = (code_point << 6) | (static_cast<unsigned char>(secret[at]) & 0x3Fu);
            }
        }
        characters.push_back({secret.substr(0, length), code_point});
        secret.remove_prefix(length);
    }
    return characters;
}

// The places where the spellings of one character that start at one place end.
struct Spellings {
    std::vector<std::size_t> ends;
    bool ran_out = false;  // the text ended partway through a spelling
};

// The character that a JSON string escape of one letter ("\n", "\/") stands for.
std::optional<char32_t> short_escape(char letter) {
    switch (letter) {
        case '"':
            return U'"';
        case '\\':
            return U'\\';
        case '/':
            return U'/';
        case 'b':
            return U'\b';
        case 'f':
            return U'\f';
        case 'n':
            return U'\n';
        case 'r':
            return U'\r';
        case 't':
            return U'\t';
        default:
            return std::nullopt;
    }
}

// Adds the end of a "\uXXXX" escape of `unit` (hex digits in either case) that starts at `at`.
void add_unit_escape(std::string_view text, std::size_t at, char16_t unit, Spellings& found) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string escape = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) escape.push_back(kHex[(unit >> shift) & 0xF]);
    for (std::size_t offset = 0; offset < escape.size(); ++offset) {
        if (at + offset == text.size()) {
            found.ran_out = true;
            return;
        }
        const auto byte = static_cast<unsigned char>(text[at + offset]);
        if ((offset < 2 ? byte : std::tolower(byte)) != escape[offset]) return;
    }
    found.ends.push_back(at + escape.size());
}

void add_spellings(std::string_view text, std::size_t at, const SecretCharacter& character,
                   Spellings& found) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with(character.bytes)) {
        found.ends.push_back(at + character.bytes.size());
    } else if (character.bytes.starts_with(rest)) {
        found.ran_out = true;
    }
    if (!character.code_point || !rest.starts_with('\\')) return;
    const char32_t code_point = *character.code_point;
    if (rest.size() == 1) {
        found.ran_out = true;
    } else if (short_escape(rest[1]) == code_point) {
        found.ends.push_back(at + 2);
    }
    if (code_point < 0x10000) {
        add_unit_escape(text, at, static_cast<char16_t>(code_point), found);
        return;
    }
    // Beyond the basic plane JSON writes a surrogate pair.
    const char32_t offset = code_point - 0x10000;
    Spellings high;
    add_unit_escape(text, at, static_cast<char16_t>(0xD800 + (offset >> 10)), high);
    found.ran_out = found.ran_out || high.ran_out;
    for (const std::size_t end : high.ends) {
        add_unit_escape(text, end, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)), found);
    }
}

enum class Found { Nothing, Whole, CutShort };

struct Spelling {
    Found found = Found::Nothing;
    std::size_t end = 0;
};

// Whether `text` spells the secret from `start` on: as written or with JSON string escapes for
// any of its characters ("\/", "\u002d"), as a server that echoes the key in JSON may write it.
Spelling spelling_at(std::string_view text, std::size_t start,
                     const std::vector<SecretCharacter>& secret) {
    std::vector<std::size_t> places{start};
    bool ran_out = false;
    for (const SecretCharacter& character : secret) {
        Spellings next;
        for (const std::size_t at : places) add_spellings(text, at, character, next);
        ran_out = ran_out || next.ran_out;
        std::sort(next.ends.begin(), next.ends.end());
        next.ends.erase(std::unique(next.ends.begin(), next.ends.end()), next.ends.end());
        places = std::move(next.ends);
        if (places.empty()) return {ran_out ? Found::CutShort : Found::Nothing, 0};
    }
    return {Found::Whole, places.back()};
}

// `text` with every spelling of `secret` replaced by "[redacted]". Of a text that was cut, a
// tail that may be the start of one is dropped as well: the rest that would show it is missing.
std::string redacted(std::string_view text, std::string_view secret, bool cut) {
    if (secret.empty()) return std::string(text);
    const std::vector<SecretCharacter> characters = characters_of(secret);
    std::string result;
    std::size_t copied = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (text[at] != secret.front() && text[at] != '\\') {
            ++at;
            continue;
        }
        const Spelling spelling = spelling_at(text, at, characters);
        if (spelling.found == Found::Whole) {
            result.append(text.substr(copied, at - copied)).append("[redacted]");
            at = copied = spelling.end;
        } else if (spelling.found == Found::CutShort && cut) {
            return result.append(text.substr(copied, at - copied));
        } else {
            ++at;
        }
    }
    return result.append(text.substr(copied));
}

std::string fit_for_message(std::string_view source, std::size_t max_bytes) {
    std::string result;
    std::string_view rest = source;
    while (!rest.empty()) {
        std::size_t length = utf8_sequence_length(rest);
        std::string_view piece = rest.substr(0, length);
        const auto first = static_cast<unsigned char>(rest.front());
        if (length == 0 || (length == 1 && (first < 0x20 || first == 0x7F))) {
            piece = first == '\n' || first == '\t' ? std::string_view(" ") : kReplacement;
            length = length == 0 ? 1 : length;
        }
        if (result.size() + piece.size() > max_bytes) {
            result.append("...");
            break;
        }
        result.append(piece);
        rest.remove_prefix(length);
    }
    return result;
}

}  // namespace

std::string safe_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
    return fit_for_message(redacted(text, secret, false), max_bytes);
}

void SentSecrets::add_key(std::string key) {
    if (!key.empty()) secrets_.push_back(std::move(key));
}

void SentSecrets::add_header_value(std::string_view value) {
    if (value.size() >= kShortestCredential) secrets_.emplace_back(value);
    if (const auto space = value.rfind(' '); space != std::string_view::npos) {
        const std::string_view credential = value.substr(space + 1);
        if (credential.size() >= kShortestCredential) secrets_.emplace_back(credential);
    }
}

std::string SentSecrets::cleaned(std::string_view text, std::size_t max_bytes) const {
    return fit_for_message(without_secrets(text, false), max_bytes);
}

std::string SentSecrets::cleaned_start(std::string_view text, std::size_t max_bytes) const {
    return fit_for_message(without_secrets(text, true), max_bytes);
}

std::string SentSecrets::without_secrets(std::string_view text, bool cut) const {
    std::string result(text);
    for (const std::string& secret : secrets_) result = redacted(result, secret, cut);
    return result;
}

}  // namespace brindlax
