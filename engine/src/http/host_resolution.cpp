/*
 * Resolves host names to lists of IP address strings through the supplied resolver, caching each
 * answer per host for `ttl_`. `addresses()` checks the cache under `mutex_`. On a miss it runs the
 * blocking `ask()` on a thread pool and awaits the result, then caches it. `ask()` rejects an
 * empty answer, and any entry that is not an IP literal, by throwing `std::runtime_error`, and a
 * failed lookup is never cached. The pool is created on first use and made again in a forked
 * child, where the parent's pool threads do not exist.
 */
#include "brindlax/http/host_resolution.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <stdexcept>
#include <utility>

namespace brindlax::http {
namespace {

// Only text that `inet_pton` parses as IPv4 dotted form or textual IPv6 passes, so a name such as
// "localhost" fails; an `in6_addr` buffer is large enough for either family.
bool is_ip_address(const std::string& text) {
    in6_addr buffer{};
    return inet_pton(AF_INET, text.c_str(), &buffer) == 1 ||
           inet_pton(AF_INET6, text.c_str(), &buffer) == 1;
}

}  // namespace

HostResolution::HostResolution(qarn::transport::HostResolver resolve, std::chrono::seconds ttl,
                               std::uint32_t threads)
    : resolve_(std::move(resolve)), ttl_(ttl), thread_count_(std::max<std::uint32_t>(threads, 1)) {}

// A pool made in the process this one was forked from has no threads here: joining it would
// wait forever, so it is given up.
HostResolution::~HostResolution() {
    if (threads_ && threads_owner_ != ::getpid()) threads_.release();
}

asio::thread_pool& HostResolution::threads() {
    std::lock_guard lock(mutex_);
    // `release()` abandons the inherited pool object without joining it; a fresh pool owned by
    // this process replaces it below.
    if (threads_ && threads_owner_ != ::getpid()) threads_.release();
    if (!threads_) {
        threads_ = std::make_unique<asio::thread_pool>(thread_count_);
        threads_owner_ = ::getpid();
    }
    return *threads_;
}

asio::awaitable<std::vector<std::string>> HostResolution::addresses(std::string host) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        const auto kept = kept_.find(host);
        // An entry expires `ttl_` after the moment its lookup began, because `now` is read before
        // resolving.
        if (kept != kept_.end() && now < kept->second.expires) co_return kept->second.addresses;
    }
    asio::awaitable<std::vector<std::string>> asking = ask_on_a_thread(host);
    std::vector<std::string> addresses =
        co_await asio::co_spawn(threads(), std::move(asking), asio::use_awaitable);
    // A TTL of zero turns caching off entirely.
    if (ttl_ > std::chrono::seconds(0)) {
        std::lock_guard lock(mutex_);
        // Overwrites an expired entry; two concurrent misses for one host both resolve, and the
        // later store wins.
        kept_[host] = {addresses, now + ttl_};
    }
    co_return addresses;
}

asio::awaitable<std::vector<std::string>> HostResolution::ask_on_a_thread(std::string host) const {
    // Wraps the blocking `ask` as a coroutine so `co_spawn` can run it on a pool thread.
    co_return ask(host);
}

std::vector<std::string> HostResolution::ask(const std::string& host) const {
    std::vector<std::string> addresses = resolve_(host);
    if (addresses.empty()) {
        throw std::runtime_error("The host-name resolver found no address for " + host);
    }
    for (const auto& address : addresses) {
        if (!is_ip_address(address)) {
            throw std::runtime_error(
                "The host-name resolver answered something other than an IP address for " + host);
        }
    }
    return addresses;
}

}  // namespace brindlax::http
