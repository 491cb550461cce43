#pragma once

// The registration steps of init_types, one per group of classes, in the files beside this one.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void bind_chat_values(py::module_& module);
// ProviderOutcomeError, ProviderObserverError, ProviderBudgetSettlementError and their
// translator.
void bind_provider_exceptions(py::module_& module);
void bind_tool(py::module_& module);
// ProviderMode, OpenRouterRouting and ProviderResponseFormat with its Kind.
void bind_provider_control_values(py::module_& module);
// ProviderControls; the family option classes it names must be registered first.
void bind_provider_controls(py::module_& module);
// ProviderObserverLimits, then ProviderRetryPolicy.
void bind_provider_observer_limits_and_retry(py::module_& module);
// ProviderRequest, then PreparedProviderRequest.
void bind_provider_requests(py::module_& module);
// Provider (subclassable from Python), then make_provider_request.
void bind_provider_interface(py::module_& module);
// ValidatedDescriptor, ProviderDescriptorPolicy, ProviderDeploymentHeaderEnvironment,
// ProviderRuntimePolicy and their loaders.
void bind_provider_descriptors(py::module_& module);
// ProviderHttpVersion, ProviderRuntimeOptions, ProviderTransportOptions and the limit records.
void bind_provider_runtime_options(py::module_& module);
// SchemaProviderDefaults, then SchemaProvider.
void bind_schema_provider(py::module_& module);

}  // namespace brindlax::pybind
