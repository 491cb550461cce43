/*
 * Takes a validated descriptor's base URL apart into the pieces each request needs: trailing
 * slashes go, the scheme decides HTTPS and the default port, and the authority splits into host
 * and port. endpoint_of also copies the descriptor's headers and key placement. api_key_header and
 * resolve_entry then build single lines from the Endpoint it returns, so they see its lower-cased
 * host and its resolved port.
 */
#include "endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace brindlax::llm {
namespace {

// Goes through unsigned char because std::tolower on a negative char is undefined.
std::string lower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// inet_pton returns 1 only for dotted IPv4 text, so a name such as "localhost" stays false and is
// left to the resolver.
bool is_ipv4_literal(const std::string& host) {
    in_addr address{};
    return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

}  // namespace

Endpoint endpoint_of(const qarn::descriptor::ValidatedDescriptor& descriptor) {
    Endpoint endpoint;
    std::string_view url = descriptor.base_url;
    while (url.ends_with('/')) url.remove_suffix(1);
    endpoint.base_url = std::string(url);

    const std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        throw std::invalid_argument("The descriptor's base URL has no scheme");
    }
    const std::string scheme = lower(url.substr(0, scheme_end));
    endpoint.https = scheme == "https";
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));

    std::string_view host = authority;
    std::string_view port;
    // The host keeps its brackets, and only a colon after ']' starts the port: "[::1]:8080" gives
    // host "[::1]" and port "8080".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') {
            port = authority.substr(close + 2);
        }
        endpoint.host_is_address = true;
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    endpoint.host = lower(host);
    endpoint.host_is_address = endpoint.host_is_address || is_ipv4_literal(endpoint.host);
    const std::uint16_t default_port = endpoint.https ? 443 : 80;
    endpoint.port =
        port.empty() ? default_port : static_cast<std::uint16_t>(std::stoul(std::string(port)));

    endpoint.origin = scheme;
    endpoint.origin.append("://").append(endpoint.host);
    if (endpoint.port != default_port)
        endpoint.origin.append(":").append(std::to_string(endpoint.port));

    for (const auto& header : descriptor.headers) {
        endpoint.header_lines.push_back(header.name + ": " + header.value);
    }
    endpoint.api_key = descriptor.api_key;
    return endpoint;
}

std::string api_key_header(const Endpoint& endpoint, std::string_view api_key) {
    std::string line = endpoint.api_key.header + ": ";
    if (!endpoint.api_key.scheme.empty()) line += endpoint.api_key.scheme + " ";
    line += api_key;
    return line;
}

std::string resolve_entry(const Endpoint& endpoint, const std::vector<std::string>& addresses) {
    std::string entry = endpoint.host + ":" + std::to_string(endpoint.port) + ":";
    for (std::size_t index = 0; index < addresses.size(); ++index) {
        if (index > 0) entry += ",";
        const bool ipv6 = addresses[index].find(':') != std::string::npos;
        entry += ipv6 ? "[" + addresses[index] + "]" : addresses[index];
    }
    return entry;
}

}  // namespace brindlax::llm
