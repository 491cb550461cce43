#pragma once

// The rules every configured request header obeys, whether it comes from a descriptor, an
// override or the deployment environment. Messages name a header but never quote its value.

#include <string>
#include <string_view>

#include "qarn/descriptor/document_reader.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"

namespace qarn::descriptor {

// True for an HTTP token: letters, digits and !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);

// The lower-case form of an ASCII text.
std::string lower_ascii(std::string_view text);

// Checks one configured header and returns its name in lower case. Refused ("invalid_header"):
// a CR, LF or NUL byte in the name or value, a name that is not a token, a name of the
// transport's framing headers (host, content-length, transfer-encoding, connection), and a
// name that would replace the API key (the descriptor's key header or a well-known
// credential header: authorization, proxy-authorization, x-api-key, x-goog-api-key).
std::string checked_header_name(std::string_view name, std::string_view value,
                                const ApiKeyPlacement& api_key, const Where& where);

// Checks the header name chosen to carry the API key and returns it in lower case.
std::string checked_api_key_header(std::string_view name, const Where& where);

}  // namespace qarn::descriptor
