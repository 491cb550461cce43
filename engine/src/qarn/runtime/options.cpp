/*
 * Builds runtime options by copying each default from the shared runtime policy, which the options
 * keep. A null policy throws invalid_argument before any field is copied.
 */
#include "qarn/runtime/options.hpp"

#include <stdexcept>

namespace qarn::runtime {

Options::Options(std::shared_ptr<const configuration::RuntimePolicy> runtime_policy)
    : policy(std::move(runtime_policy)) {
    if (!policy) {
        throw std::invalid_argument("runtime options need a runtime policy; none was given");
    }
    const auto& defaults = policy->defaults;
    workers = defaults.workers;
    transport = defaults.transport;
    http_version = defaults.http_version;
    default_timeout = defaults.default_timeout;
    slow_callback_threshold = defaults.slow_callback_threshold;
    retry_tokens = defaults.retry_tokens;
    retry_tokens_per_second = defaults.retry_tokens_per_second;
    limits = defaults.limits;
}

}  // namespace qarn::runtime
