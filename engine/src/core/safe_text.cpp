#include "brindlax/safe_text.hpp"

#include <algorithm>
#include <utility>

#include "brindlax/utf8.hpp"

namespace brindlax {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

constexpr std::size_t kShortestCredential = 8;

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
    return fit_for_message(redacted(text, secret), max_bytes);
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
    std::string result(text);
    for (const std::string& secret : secrets_) result = redacted(result, secret);
    return fit_for_message(result, max_bytes);
}

std::string SentSecrets::cleaned_start(std::string_view text, std::size_t max_bytes) const {
    std::size_t kept = text.size();
    for (const std::string_view secret : secrets_) {
        for (std::size_t length = std::min(secret.size() - 1, text.size()); length > 0; --length) {
            if (text.ends_with(secret.substr(0, length))) {
                kept = std::min(kept, text.size() - length);
                break;
            }
        }
    }
    return cleaned(text.substr(0, kept), max_bytes);
}

}  // namespace brindlax
