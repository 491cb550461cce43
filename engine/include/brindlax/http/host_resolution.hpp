#pragma once

// Addresses for a host from a resolver the caller supplies (a provider's runtime options), kept
// for a time to live so that a resolver written in Python is not asked on every call.
//
// The resolver may be slow and may take the GIL, so it runs on threads of the resolution's own
// (as many as it is given, made on first use, again in a forked process): the coroutine that
// awaits an address holds no thread meanwhile. It is called without any lock held.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "qarn/transport/transport_options.hpp"

namespace brindlax::http {

class HostResolution {
  public:
    // `threads` of 0 count as one.
    HostResolution(qarn::transport::HostResolver resolve, std::chrono::seconds ttl,
                   std::uint32_t threads);
    ~HostResolution();
    HostResolution(const HostResolution&) = delete;
    HostResolution& operator=(const HostResolution&) = delete;

    bool has_resolver() const { return static_cast<bool>(resolve_); }

    // The addresses of `host`. Throws what the resolver throws, and std::runtime_error for an
    // answer that holds no address or something that is not an IP address.
    asio::awaitable<std::vector<std::string>> addresses(std::string host);

  private:
    struct Kept {
        std::vector<std::string> addresses;
        std::chrono::steady_clock::time_point expires;
    };

    std::vector<std::string> ask(const std::string& host) const;
    asio::awaitable<std::vector<std::string>> ask_on_a_thread(std::string host) const;
    asio::thread_pool& threads();

    qarn::transport::HostResolver resolve_;
    std::chrono::seconds ttl_;
    std::uint32_t thread_count_;
    ForkSafeMutex mutex_;
    std::map<std::string, Kept> kept_;
    std::unique_ptr<asio::thread_pool> threads_;
    pid_t threads_owner_ = 0;
};

}  // namespace brindlax::http
