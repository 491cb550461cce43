/*
 * Checks that an endpoint URL is an absolute http or https URL with a host, an optional port and a
 * plain path, and throws a LoadError naming the first problem found. check_endpoint_url works in a
 * fixed order: the characters of the whole text, the scheme, user information, the host, the port,
 * the path, and only then the rule that plain http must target a loopback host. With origin_only
 * set, the path may only be empty or a single slash. Loopback is decided from the literal host
 * text alone.
 */
#include "endpoint_url.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace qarn::descriptor {
namespace {

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Letters, digits and the listed punctuation are allowed; whether two hex digits follow each '%'
// is checked separately in check_path.
bool is_path_character(char c) {
    static constexpr std::string_view kPunctuation = "-._~!$&'()*+,;=:@/%";
    return is_ascii_alnum(c) || kPunctuation.find(c) != std::string_view::npos;
}

std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool is_ipv6_loopback(const std::string& literal) {
    in6_addr address{};
    return inet_pton(AF_INET6, literal.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
}

// A bracketed host is tested only as IPv6. Otherwise any 127.x.x.x address, or the name localhost
// in any letter case, counts, while "localhost." does not.
bool is_loopback_host(const std::string& host, bool bracketed) {
    if (bracketed) {
        return is_ipv6_loopback(host);
    }
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    return lower(host) == "localhost";
}

void check_characters(std::string_view url, const Where& where) {
    for (const char c : url) {
        // '?' is refused anywhere in the text, the path included, so spotting a query needs no
        // parsing.
        if (c == '?') {
            where.fail(where.path +
                       " must not carry a query; an API key belongs in the runtime options, "
                       "not in the URL");
        }
        if (c == '#') {
            where.fail(where.path + " must not carry a fragment");
        }
        const auto byte = static_cast<unsigned char>(c);
        // Refuses space, control bytes, DEL, every non-ASCII byte and the backslash anywhere in
        // the text.
        if (byte <= 0x20 || byte >= 0x7f || c == '\\') {
            where.fail(where.path +
                       " may hold only printable ASCII URL characters (percent-encode others)");
        }
    }
}

void check_port(std::string_view port, const Where& where) {
    // At most five digits keeps stoul far from overflow; "080" reads as 80 and passes, while "",
    // "0" and "65536" fail.
    const bool digits =
        !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
        where.fail(where.path + " has an invalid port; use a number from 1 to 65535");
    }
}

void check_path(std::string_view path, const Where& where, bool origin_only) {
    if (origin_only && !path.empty() && path != "/") {
        where.fail(where.path + " must be an origin (scheme, host and port) without a path");
    }
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!is_path_character(path[i])) {
            where.fail(where.path + " has a character that is not allowed in a URL path");
        }
        // A '%' needs two more bytes: in "/a%2" the '%' sits at 2 and 2 + 2 reaches the size 4, so
        // it fails, while "/a%2F" passes.
        if (path[i] == '%' &&
            (i + 2 >= path.size() || !is_hex_digit(path[i + 1]) || !is_hex_digit(path[i + 2]))) {
            where.fail(where.path + " has a '%' that is not followed by two hexadecimal digits");
        }
    }
}

}  // namespace

void check_endpoint_url(std::string_view url, const Where& where, bool origin_only) {
    check_characters(url, where);
    const auto scheme_end = url.find("://");
    const std::string scheme =
        scheme_end == std::string_view::npos ? "" : lower(url.substr(0, scheme_end));
    if (scheme != "https" && scheme != "http") {
        where.fail(where.path + " must be an absolute URL starting with https://");
    }
    const auto rest = url.substr(scheme_end + 3);
    // The authority runs to the first '/', or to the end when there is none, and the path keeps
    // its leading slash.
    const auto authority = rest.substr(0, rest.find('/'));
    const auto path = rest.substr(authority.size());
    // Any '@' in the authority is refused, whether or not a password follows it.
    if (authority.find('@') != std::string_view::npos) {
        where.fail(where.path +
                   " must not carry user information; credentials belong in the runtime options");
    }

    std::string host;
    std::string_view after_host;
    const bool bracketed = !authority.empty() && authority.front() == '[';
    if (bracketed) {
        const auto close = authority.find(']');
        in6_addr address{};
        // When ']' is missing the host is left empty and the check below throws, so close + 1 is
        // only used once the bracket has been found.
        host = std::string(authority.substr(1, close == std::string_view::npos ? 0 : close - 1));
        if (close == std::string_view::npos || inet_pton(AF_INET6, host.c_str(), &address) != 1) {
            where.fail(where.path + " has an invalid IPv6 address literal");
        }
        after_host = authority.substr(close + 1);
    } else {
        // The host ends at the first ':', so "api.local:8443" gives host "api.local" and
        // after_host ":8443".
        host = std::string(authority.substr(0, authority.find(':')));
        after_host = authority.substr(host.size());
        // Hosts longer than 253 characters are refused; label lengths and dot placement are not
        // checked.
        const bool host_ok = !host.empty() && host.size() <= 253 &&
                             std::all_of(host.begin(), host.end(), [](char c) {
                                 return is_ascii_alnum(c) || c == '-' || c == '.';
                             });
        if (!host_ok) {
            where.fail(where.path + " must name a host (letters, digits, '-' and '.')");
        }
    }
    if (!after_host.empty()) {
        // Only ":port" may follow the host, so "[::1]x" fails here.
        if (after_host.front() != ':') {
            where.fail(where.path + " has unexpected text after its host");
        }
        check_port(after_host.substr(1), where);
    }
    check_path(path, where, origin_only);

    if (scheme == "http" && !is_loopback_host(host, bracketed)) {
        throw LoadError(LoadFailure{
            "insecure_base_url", where.path, -1,
            where.path + " uses plain http for host \"" + host +
                "\"; requests carry the API key, so plain http is accepted only for loopback "
                "hosts (localhost, 127.0.0.0/8, [::1]); use https"});
    }
}

}  // namespace qarn::descriptor
