#pragma once

// The registration steps of init_llm, in the files beside this one. Each step registers classes
// that later steps name in signatures or use as defaults, so init_llm calls them in this order.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void bind_model_enums(py::module_& module);
void bind_parts(py::module_& module);
void bind_image(py::module_& module);
void bind_messages(py::module_& module);
// UsageCount, UsageConflict, ProviderUsage.
void bind_usage(py::module_& module);
// ProviderAttemptEvidence, ProviderError, ProviderStopReason, ProviderRawWire.
void bind_call_reports(py::module_& module);
// ProviderCompletion, ProviderPartialCompletion, ProviderFailure, then the JSON and retry-hint
// properties of the records above.
void bind_completions(py::module_& module);
void bind_provider_outcome(py::module_& module);
// The stream event records, then ProviderEvent, what a provider-event observer is called with.
void bind_provider_events(py::module_& module);
// The module functions portable_message and project_message.
void bind_message_projection(py::module_& module);
// NativeArchiveLimits, then NativeArchive, whose provision and open default to its limits.
void bind_native_archive(py::module_& module);

}  // namespace brindlax::pybind
