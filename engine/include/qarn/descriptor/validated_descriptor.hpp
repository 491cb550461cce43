#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qarn/descriptor/descriptor_policy.hpp"

namespace qarn::descriptor {

// One request header a descriptor adds to every request. Names are lower case.
struct Header {
    std::string name;
    std::string value;
};

// Where the runtime puts the API key of its options: the header `name`, its value the
// `scheme`, a space and the key ("Bearer <key>"), or the bare key when the scheme is empty.
// The key itself is never part of a descriptor.
struct ApiKeyPlacement {
    std::string header;
    std::string scheme;
};

// A provider descriptor that passed validation: one endpoint of one API family. Only the
// loaders (loader.hpp) make one, so every value of this type holds a checked base URL (https,
// or plain http to a loopback host) and headers free of line breaks and NUL bytes that neither
// replace the API key header nor the transport's own framing headers.
struct ValidatedDescriptor {
    std::uint64_t revision = 0;  // the operator's revision number of this descriptor
    std::string id;              // the operator's name for the endpoint, e.g. "openai-prod"
    std::string family;          // an API family of `policy`, e.g. "openai.chat"
    std::string base_url;        // as written in the descriptor
    ApiKeyPlacement api_key;
    std::vector<Header> headers;  // sorted by name; the family's version header included
    // The policy the descriptor was validated against; its rules govern the requests sent.
    std::shared_ptr<const DescriptorPolicy> policy;
};

}  // namespace qarn::descriptor
