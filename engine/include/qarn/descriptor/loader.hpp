#pragma once

// Loading provider descriptors. A descriptor source is a JSON object
// (docs/provider-descriptors.md):
//
//   {"version": 1, "id": "openai-prod", "revision": 3, "family": "openai.chat",
//    "base_url": "https://api.openai.com/v1",
//    "api_key": {"header": "authorization", "scheme": "Bearer"},   (optional)
//    "headers": {"OpenAI-Organization": "org-1"}}                  (optional)
//
// The loaders validate it against `policy` and return the descriptor or why it was refused.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qarn/descriptor/deployment_header_environment.hpp"
#include "qarn/descriptor/descriptor_policy.hpp"
#include "qarn/descriptor/load_failure.hpp"
#include "qarn/descriptor/validated_descriptor.hpp"

namespace qarn::descriptor {

// (header name, header value) pairs that replace or add to the descriptor's headers.
using HeaderOverrides = std::vector<std::pair<std::string, std::string>>;

Loaded<ValidatedDescriptor> load(std::string_view source,
                                 std::shared_ptr<const DescriptorPolicy> policy);

// As load(), then applies `overrides` in order; each names a header at most once.
Loaded<ValidatedDescriptor> load_with_environment_headers(
    std::string_view source, const HeaderOverrides& overrides,
    std::shared_ptr<const DescriptorPolicy> policy);

// As load_with_environment_headers(), then adds the headers of `environment`.
Loaded<ValidatedDescriptor> load_with_deployment_headers(
    std::string_view source, const HeaderOverrides& overrides,
    const DeploymentHeaderEnvironment& environment, std::shared_ptr<const DescriptorPolicy> policy);

}  // namespace qarn::descriptor
