#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qarn::transport {

// Resolves a host name to the addresses to connect to, in order of preference. Called from
// the transport's resolver threads; it may throw, which fails that connection attempt.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// How the HTTP transport of a provider runtime runs.
struct TransportOptions {
    std::uint32_t io_threads = 2;
    std::int64_t max_host_connections = 0;  // open connections per host; 0 means no bound
    std::uint64_t max_head_bytes = 65536;   // bound on a response's status line and headers
    std::uint32_t resolver_threads = 2;
    std::chrono::seconds dns_ttl{60};  // how long resolved addresses are reused
    HostResolver resolve;              // empty: the system resolver
};

}  // namespace qarn::transport
