// Two plain records a provider request carries by value: the bounds on its event observer and its
// retry policy. The provider retry policy is not the graph's node retry policy; the two stay
// apart. Delays are seen from Python as whole milliseconds and stored as given, unchecked.

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>

#include "brindlax/provider_observer_limits.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "qarn/runtime/retry_policy.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using std::chrono::milliseconds;

void bind_observer_limits(py::module_& module) {
    py::class_<ProviderObserverLimits>(module, "ProviderObserverLimits")
        .def("__repr__", repr_showing({"max_events", "max_bytes"}))
        .def(py::init<>())
        .def_readwrite("max_events", &ProviderObserverLimits::max_events)
        .def_readwrite("max_bytes", &ProviderObserverLimits::max_bytes);
}

void bind_retry_policy(py::module_& module) {
    using qarn::runtime::RetryPolicy;
    py::class_<RetryPolicy>(module, "ProviderRetryPolicy")
        .def("__repr__", repr_showing({"enabled", "allow_duplicate_billing_risk", "max_attempts",
                                       "base_delay_ms", "max_delay_ms"}))
        .def(py::init<>())
        .def_readwrite("enabled", &RetryPolicy::enabled)
        .def_readwrite("allow_duplicate_billing_risk", &RetryPolicy::allow_duplicate_billing_risk)
        .def_readwrite("max_attempts", &RetryPolicy::max_attempts)
        .def_property(
            "base_delay_ms", [](const RetryPolicy& policy) { return policy.base_delay.count(); },
            [](RetryPolicy& policy, std::int64_t ms) { policy.base_delay = milliseconds(ms); })
        .def_property(
            "max_delay_ms", [](const RetryPolicy& policy) { return policy.max_delay.count(); },
            [](RetryPolicy& policy, std::int64_t ms) { policy.max_delay = milliseconds(ms); });
}

}  // namespace

void bind_provider_observer_limits_and_retry(py::module_& module) {
    bind_observer_limits(module);
    bind_retry_policy(module);
}

}  // namespace brindlax::pybind
