#pragma once

// Where a schema provider sends its requests, read from its validated descriptor: the URL of
// each request, the headers every request carries, and the host a resolver is asked about.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/descriptor/validated_descriptor.hpp"

namespace brindlax::llm {

struct Endpoint {
    std::string base_url;  // the descriptor's base URL without a trailing '/'
    std::string origin;    // scheme://host[:port], lower case, without the scheme's default port
    bool https = false;
    std::string host;  // as the URL writes it; an IPv6 literal keeps its brackets
    std::uint16_t port = 0;
    bool host_is_address = false;  // an IP literal, which nothing needs to resolve
    // The descriptor's headers, as "name: value" lines.
    std::vector<std::string> header_lines;
    qarn::descriptor::ApiKeyPlacement api_key;
};

// The descriptor's base URL was checked when it was loaded, so this only takes it apart.
Endpoint endpoint_of(const qarn::descriptor::ValidatedDescriptor& descriptor);

// The "name: value" line that carries `api_key` where the endpoint puts it. The key is never
// written anywhere else.
std::string api_key_header(const Endpoint& endpoint, std::string_view api_key);

// libcurl's entry that pins the endpoint's host to `addresses` ("host:port:a,b").
std::string resolve_entry(const Endpoint& endpoint, const std::vector<std::string>& addresses);

}  // namespace brindlax::llm
