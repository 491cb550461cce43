#include "brindlax/http/host_resolution.hpp"

#include <arpa/inet.h>

#include <stdexcept>

namespace brindlax::http {
namespace {

bool is_ip_address(const std::string& text) {
    in6_addr buffer{};
    return inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace

std::vector<std::string> HostResolution::addresses(const std::string& host) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        const auto kept = kept_.find(host);
        if (kept != kept_.end() && now < kept->second.expires) return kept->second.addresses;
    }
    std::vector<std::string> addresses = resolve_(host);
    if (addresses.empty()) {
        throw std::runtime_error("The host-name resolver found no address for " + host);
    }
    for (const auto& address : addresses) {
        if (!is_ip_address(address)) {
            throw std::runtime_error(
                "The host-name resolver answered something other than an "
                "IP address for " +
                host);
        }
    }
    if (ttl_ > std::chrono::seconds(0)) {
        std::lock_guard lock(mutex_);
        kept_[host] = {addresses, now + ttl_};
    }
    return addresses;
}

}  // namespace brindlax::http
