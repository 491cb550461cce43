#include "brindlax/safe_text.hpp"

namespace brindlax {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string redacted(std::string_view text, std::string_view secret) {
    std::string result;
    if (secret.empty()) return std::string(text);
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(secret, at);
        result.append(text.substr(at, found - at));
        if (found == std::string_view::npos) return result;
        result.append("[redacted]");
        at = found + secret.size();
    }
}

// Length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    if (byte(1) < low || byte(1) > high) return 0;
    for (std::size_t index = 2; index < length; ++index) {
        if (byte(index) < 0x80 || byte(index) > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::string safe_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
    const std::string source = redacted(text, secret);
    std::string result;
    std::string_view rest = source;
    while (!rest.empty()) {
        std::size_t length = utf8_sequence(rest);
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

}  // namespace brindlax
