#pragma once

// The Python faces of the two immutable engine policies. A view only shares the policy; every
// copy of a view and every engine object that took its pointer keeps the policy alive.

#include <memory>

#include "qarn/descriptor/descriptor_policy.hpp"
#include "qarn/runtime/runtime_policy.hpp"

namespace brindlax::pybind {

// Python ProviderDescriptorPolicy.
struct DescriptorPolicyView {
    std::shared_ptr<const qarn::descriptor::DescriptorPolicy> policy;
};

// Python ProviderRuntimePolicy.
struct RuntimePolicyView {
    std::shared_ptr<const qarn::configuration::RuntimePolicy> policy;
};

}  // namespace brindlax::pybind
