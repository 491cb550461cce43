#pragma once

// The runtime policy: the settings a provider runtime starts from, and how it classifies a
// failed HTTP response. Loaded from two JSON documents (docs/provider-descriptors.md); every
// member a document leaves out keeps the built-in value.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "qarn/descriptor/load_failure.hpp"
#include "qarn/error.hpp"
#include "qarn/runtime/limits.hpp"
#include "qarn/transport/http_version.hpp"
#include "qarn/transport/transport_options.hpp"

namespace qarn::configuration {

// The settings that runtime options made from this policy start with.
struct RuntimeDefaults {
    std::uint64_t workers = 2;
    std::chrono::milliseconds default_timeout{30000};
    std::chrono::milliseconds slow_callback_threshold{100};  // slower callbacks are reported
    std::uint64_t retry_tokens = 10;       // retries the runtime may spend at once
    double retry_tokens_per_second = 1.0;  // how fast spent retry tokens come back
    transport::HttpVersion http_version = transport::HttpVersion::Auto;
    transport::TransportOptions transport;  // without a resolver
    runtime::Limits limits;
};

// How one failed HTTP response is reported: the error kind, and whether retrying can help.
struct ErrorClass {
    ErrorKind kind = ErrorKind::RemoteFailure;
    RetryClass retry = RetryClass::Unknown;
};

struct ErrorClassification {
    std::map<int, ErrorClass> statuses;  // by HTTP status, 400 to 599
    ErrorClass client_default;           // another 4xx status
    ErrorClass server_default;           // another 5xx status
};

struct RuntimePolicy {
    RuntimeDefaults defaults;
    ErrorClassification errors;
};

// The built-in runtime policy; never null.
std::shared_ptr<const RuntimePolicy> builtin_runtime_policy();

// Loads a runtime policy from a runtime document and an error document. Members either
// document leaves out keep the built-in policy's values.
descriptor::Loaded<std::shared_ptr<const RuntimePolicy>> load_runtime_policy(
    std::string_view runtime_json, std::string_view error_json);

}  // namespace qarn::configuration
