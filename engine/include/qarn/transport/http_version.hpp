#pragma once

#include <cstdint>

namespace qarn::transport {

// Which HTTP version the transport speaks to a provider.
enum class HttpVersion : std::uint8_t {
    Auto = 0,                 // negotiate (HTTP/2 over TLS when offered, else HTTP/1.1)
    Http1_1 = 1,              // HTTP/1.1 only
    Http2PriorKnowledge = 2,  // HTTP/2 without negotiation
    Http3Preferred = 3,       // HTTP/3, falling back to earlier versions
    Http3Only = 4,            // HTTP/3 only
};

}  // namespace qarn::transport
