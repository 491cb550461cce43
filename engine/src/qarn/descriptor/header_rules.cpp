/*
 * Enforces the naming and content rules for configured request headers and for the API key header.
 * Both paths go through checked_token_name, which lowers the name after rejecting line breaks,
 * NUL, non-tokens and the transport's framing headers. checked_header_name then checks the value
 * and keeps credential names out.
 */
#include "header_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "brindlax/http/field_value.hpp"

namespace qarn::descriptor {
namespace {

constexpr std::array<std::string_view, 4> kFramingHeaders{"host", "content-length",
                                                          "transfer-encoding", "connection"};
constexpr std::array<std::string_view, 4> kCredentialHeaders{"authorization", "proxy-authorization",
                                                             "x-api-key", "x-goog-api-key"};

bool has_line_break_or_nul(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a view built from the literal alone would
    // stop at it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool listed(std::string_view name, const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

[[noreturn]] void refuse(const Where& where, const std::string& message) {
    throw LoadError(LoadFailure{"invalid_header", where.path, -1, where.path + ": " + message});
}

// Only a token is quoted back, so a message never carries control bytes.
std::string checked_token_name(std::string_view name, const Where& where) {
    if (has_line_break_or_nul(name)) {
        refuse(where, "a header name contains a carriage return, line feed or NUL byte");
    }
    if (!is_token(name)) {
        refuse(where,
               "a header name must be a non-empty token (letters, digits and "
               "!#$%&'*+-.^_`|~)");
    }
    auto lowered = lower_ascii(name);
    // Names are compared after lowering, so "Content-Length" is refused just like
    // "content-length".
    if (listed(lowered, kFramingHeaders)) {
        refuse(where,
               "the header \"" + lowered + "\" is set by the transport and cannot be configured");
    }
    return lowered;
}

}  // namespace

bool is_token(std::string_view text) {
    static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
    // An empty text is never a token: "x-api-key" is one, while "my header" is not because of the
    // space.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
               kTokenPunctuation.find(c) != std::string_view::npos;
    });
}

std::string lower_ascii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

std::string checked_header_name(std::string_view name, std::string_view value,
                                const ApiKeyPlacement& api_key, const Where& where) {
    auto lowered = checked_token_name(name, where);
    if (!brindlax::http::is_field_value(value)) {
        refuse(where, "the value of header \"" + lowered +
                          "\" contains a control character (such as a carriage return, line "
                          "feed or NUL byte)");
    }
    // Both sides are lower case here, since api_key.header comes lowered from
    // checked_api_key_header or from the wire table. As a result, "X-Api-Key" is refused.
    if (lowered == api_key.header || listed(lowered, kCredentialHeaders)) {
        refuse(where, "the header \"" + lowered +
                          "\" would replace the API key header; the key is sent from the "
                          "runtime options' api_key, never from descriptor headers");
    }
    return lowered;
}

// Applies only the name rules, because the key's own header may be a credential header that
// checked_header_name would refuse.
std::string checked_api_key_header(std::string_view name, const Where& where) {
    return checked_token_name(name, where);
}

}  // namespace qarn::descriptor
