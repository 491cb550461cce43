#pragma once

#include <string_view>

#include "qarn/descriptor/document_reader.hpp"

namespace qarn::descriptor {

// Checks a URL that requests (and with them the API key) are sent to. Accepted: an https URL,
// or an http URL whose host is loopback (localhost, 127.0.0.0/8, [::1]); a host name or IP
// literal, an optional port, a path of URL characters; no user information, query or
// fragment. With `origin_only` the path must be empty or "/". Throws LoadError at `where`
// ("insecure_base_url" for plain http to another host).
void check_endpoint_url(std::string_view url, const Where& where, bool origin_only);

}  // namespace qarn::descriptor
