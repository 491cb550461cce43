#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/descriptor/codec_limits.hpp"
#include "qarn/descriptor/family_rules.hpp"
#include "qarn/descriptor/load_failure.hpp"

namespace qarn::descriptor {

// The rules descriptors are validated against: the API families with their request rules,
// the known models, and the codec limits. Immutable once loaded; shared by pointer.
struct DescriptorPolicy {
    std::uint64_t revision = 0;
    std::vector<FamilyRules> families;
    std::vector<ModelRules> models;
    CodecLimits codec_limits;
    // SHA-256 of the two documents in canonical form: policies with equal rules have equal
    // identities, whatever the spacing or member order of their source texts.
    std::string identity;

    // The rules of `family`, or null when the policy has no such family.
    const FamilyRules* find_family(std::string_view family) const;
};

// The built-in policy document, canonical JSON: five families, five models, revision 4.
std::string_view builtin_policy_json();

// The policy made of builtin_policy_json() and builtin_codec_defaults_json(); never null.
std::shared_ptr<const DescriptorPolicy> builtin_policy();

// Loads a policy from a family document (shaped like builtin_policy_json()) and a resource
// document (shaped like builtin_codec_defaults_json()). Each text is bounded by the built-in
// policy_bytes and policy_depth resources.
Loaded<std::shared_ptr<const DescriptorPolicy>> load_policy(std::string_view family_json,
                                                            std::string_view resource_json);

}  // namespace qarn::descriptor
