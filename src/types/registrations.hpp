#pragma once

// Registration helpers of the core value-type unit, each registering one run of init_types'
// fixed order.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// ValidatedDescriptor, ProviderDescriptorPolicy, ProviderDeploymentHeaderEnvironment,
// ProviderRuntimePolicy and their loaders.
void register_provider_descriptors(py::module_& module);

// ProviderHttpVersion, ProviderRuntimeOptions, ProviderTransportOptions, ProviderSseLimits,
// ProviderSemanticLimits, ProviderRuntimeLimits.
void register_provider_runtime_options(py::module_& module);

}  // namespace brindlax::pybind
