#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "qarn/runtime/limits.hpp"
#include "qarn/runtime/runtime_policy.hpp"
#include "qarn/transport/http_version.hpp"
#include "qarn/transport/transport_options.hpp"

namespace qarn::runtime {

// Everything one provider runtime runs with. A plain value: copies share the policy and the
// resolver. `api_key` is a secret: nothing in the engine writes it to a message or a log.
struct Options {
    // Starts from the policy's defaults (workers, timeouts, retry tokens, HTTP version,
    // transport and limits); the API key and CA file start empty.
    explicit Options(std::shared_ptr<const configuration::RuntimePolicy> policy);

    std::shared_ptr<const configuration::RuntimePolicy> policy;
    std::uint64_t workers = 0;
    transport::TransportOptions transport;
    transport::HttpVersion http_version = transport::HttpVersion::Auto;
    std::string
        ca_file;  // PEM bundle trusted besides the system store; empty for the system's alone
    std::string api_key;
    std::chrono::milliseconds default_timeout{0};
    std::chrono::milliseconds slow_callback_threshold{0};
    std::uint64_t retry_tokens = 0;
    double retry_tokens_per_second = 0;
    Limits limits;
};

}  // namespace qarn::runtime
