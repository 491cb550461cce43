#include "brindlax/safe_text.hpp"

#include "brindlax/utf8.hpp"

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

}  // namespace

std::string safe_text(std::string_view text, std::string_view secret, std::size_t max_bytes) {
    const std::string source = redacted(text, secret);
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

}  // namespace brindlax
