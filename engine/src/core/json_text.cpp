/*
 * Writes a nlohmann json value as compact JSON text, appending to one caller-supplied string so
 * nested values share a single buffer. append_json_text dispatches on the value's type. Objects
 * and arrays recurse through append_members and append_elements. Strings go through
 * append_json_string, which copies runs of plain bytes whole and escapes only quotes, backslashes
 * and control bytes. Text with bytes of 0x80 and up is copied unchanged once it checks as valid
 * UTF-8; invalid text is handed to the library's serializer instead.
 */
#include "brindlax/json_text.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "brindlax/utf8.hpp"

namespace brindlax {
namespace {

enum class ByteKind : unsigned char { Ascii, NotAscii, Escaped };

// One look-up per byte of a string, instead of four comparisons.
constexpr auto kByteKinds = [] {
    // Value-initialized, so every byte not set below keeps Ascii, the first enumerator.
    std::array<ByteKind, 256> kinds{};
    for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
        if (byte < 0x20 || byte == '"' || byte == '\\') {
            kinds[byte] = ByteKind::Escaped;
        } else if (byte >= 0x80) {
            kinds[byte] = ByteKind::NotAscii;
        }
    }
    return kinds;
}();

// The escape of each byte below 0x20 and of '"' and '\\'; none for the rest.
constexpr std::string_view escape_of(unsigned char byte) {
    switch (byte) {
        case '\b':
            return "\\b";
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        default:
            return {};
    }
}

void append_control(std::string& out, unsigned char byte) {
    constexpr std::string_view kHex = "0123456789abcdef";
    const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
    out.append(escaped, sizeof escaped);
}

template <class Number>
void append_integer(std::string& out, Number number) {
    // 24 characters hold any 64-bit integer: the longest, -9223372036854775808, has 20.
    std::array<char, 24> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr;
    out.append(digits.data(), end);
}

// nlohmann's own shortest round-trip form, so the text is the one dump() writes.
void append_float(std::string& out, double number) {
    // NaN and the infinities have no JSON form, so they are written as null.
    if (!std::isfinite(number)) {
        out += "null";
        return;
    }
    std::array<char, 64> digits;
    const char* end =
        nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_members(std::string& out, const json::object_t& members) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : members) {
        // A comma goes before every member but the first, so an empty object gives "{}". Members
        // come out in object_t's iteration order.
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json_text(out, member);
    }
    out += '}';
}

void append_elements(std::string& out, const json::array_t& elements) {
    out += '[';
    bool first = true;
    for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        append_json_text(out, element);
    }
    out += ']';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    // plain_from marks the first byte not yet copied. Each escaped byte flushes the run before it,
    // then moves plain_from past itself. For a\nb, i=1 appends a, then the two-character escape
    // \n, and sets plain_from to 2; the tail b is appended after the loop.
    std::size_t plain_from = 0;
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const ByteKind kind = kByteKinds[byte];
        if (kind == ByteKind::Ascii) continue;
        if (kind == ByteKind::NotAscii) {
            ascii = false;
            continue;
        }
        out.append(text.substr(plain_from, i - plain_from));
        if (const std::string_view escape = escape_of(byte); !escape.empty()) {
            out += escape;
        } else {
            append_control(out, byte);
        }
        plain_from = i + 1;
    }
    // The serializer throws the error an invalid text deserves.
    if (!ascii && !is_valid_utf8(text)) static_cast<void>(json(std::string(text)).dump());
    // The tail is appended only after the UTF-8 check, so a throw there leaves out holding the
    // opening quote and any runs already flushed.
    out.append(text.substr(plain_from));
    out += '"';
}

void append_json_text(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            out += "null";
            return;
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::number_integer:
            append_integer(out, value.get<json::number_integer_t>());
            return;
        case json::value_t::number_unsigned:
            append_integer(out, value.get<json::number_unsigned_t>());
            return;
        case json::value_t::number_float:
            append_float(out, value.get<double>());
            return;
        case json::value_t::string:
            append_json_string(out, value.get_ref<const json::string_t&>());
            return;
        case json::value_t::object:
            append_members(out, value.get_ref<const json::object_t&>());
            return;
        case json::value_t::array:
            append_elements(out, value.get_ref<const json::array_t&>());
            return;
        // These types have no form of their own here, so the library's dump() writes them.
        case json::value_t::binary:
        case json::value_t::discarded:
            out += value.dump();
            return;
    }
}

std::string json_text(const json& value) {
    std::string out;
    append_json_text(out, value);
    return out;
}

}  // namespace brindlax
