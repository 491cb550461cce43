#pragma once

// Addresses for a host from a resolver the caller supplies (a provider's runtime options), kept
// for a time to live so that a resolver written in Python is not asked on every call.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qarn/transport/transport_options.hpp"

namespace brindlax::http {

class HostResolution {
  public:
    HostResolution(qarn::transport::HostResolver resolve, std::chrono::seconds ttl)
        : resolve_(std::move(resolve)), ttl_(ttl) {}

    bool has_resolver() const { return static_cast<bool>(resolve_); }

    // The addresses of `host`. Throws what the resolver throws, and std::runtime_error for an
    // answer that holds no address or something that is not an IP address. The resolver is
    // called without any lock held: it may be slow, and may take the GIL.
    std::vector<std::string> addresses(const std::string& host);

  private:
    struct Kept {
        std::vector<std::string> addresses;
        std::chrono::steady_clock::time_point expires;
    };

    qarn::transport::HostResolver resolve_;
    std::chrono::seconds ttl_;
    std::mutex mutex_;
    std::map<std::string, Kept> kept_;
};

}  // namespace brindlax::http
