// Provider descriptors and the policies they are validated against. The wire library parses
// and validates; these bindings pick the built-in policy when none is given and turn a
// refusal into ValueError "<code>: <message>". The loaders keep the GIL: they are short and
// touch no Python object.

#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <variant>

#include "brindlax/pybind/value_repr.hpp"
#include "policy_views.hpp"
#include "qarn/descriptor/loader.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

namespace descriptor = qarn::descriptor;
namespace configuration = qarn::configuration;

using Overrides = descriptor::HeaderOverrides;

// Loaded<T> holds either the value or a LoadFailure; a failure with code "X" and message "Y"
// raises ValueError "X: Y", and the argument is taken by value so the loaded value can be moved
// out instead of copied.
template <typename T>
T value_or_raise(descriptor::Loaded<T> loaded) {
    // get_if yields null when the variant holds the loaded value, so only a failure takes this
    // branch.
    if (auto* failure = std::get_if<descriptor::LoadFailure>(&loaded)) {
        throw py::value_error(failure->code + ": " + failure->message);
    }
    // The failure case has been ruled out above, so this picks the loaded value from the moved
    // variant.
    return std::get<T>(std::move(loaded));
}

// An absent view, which is Python None, selects builtin_policy(); a given view passes on its own
// shared policy pointer, so the loader works with the same policy object the Python view holds.
std::shared_ptr<const descriptor::DescriptorPolicy> policy_or_builtin(
    const std::optional<DescriptorPolicyView>& view) {
    return view ? view->policy : descriptor::builtin_policy();
}

// Builds a descriptor policy from its two JSON texts; a refusal becomes ValueError, and success is
// wrapped in a view so Python can hand it to the descriptor loaders later.
DescriptorPolicyView load_descriptor_policy_or_raise(const std::string& family_json,
                                                     const std::string& resource_json) {
    return {value_or_raise(descriptor::load_policy(family_json, resource_json))};
}

// Same pattern as the descriptor policy, but through the configuration loader; the view it returns
// is what ProviderRuntimeOptions.policy accepts.
RuntimePolicyView load_runtime_policy_or_raise(const std::string& runtime_json,
                                               const std::string& error_json) {
    return {value_or_raise(configuration::load_runtime_policy(runtime_json, error_json))};
}

// No constructor is bound, so Python only gets ValidatedDescriptor values back from the load
// functions, and all four properties are read-only.
void register_validated_descriptor(py::module_& module) {
    py::class_<descriptor::ValidatedDescriptor>(module, "ValidatedDescriptor")
        .def("__repr__", repr_showing({"id", "revision", "family", "base_url"}))
        .def_property_readonly("id", [](const descriptor::ValidatedDescriptor& d) { return d.id; })
        .def_property_readonly("revision",
                               [](const descriptor::ValidatedDescriptor& d) { return d.revision; })
        .def_property_readonly("family",
                               [](const descriptor::ValidatedDescriptor& d) { return d.family; })
        .def_property_readonly("base_url",
                               [](const descriptor::ValidatedDescriptor& d) { return d.base_url; });
}

// The policy view has no constructor either: Python gets one from builtin_provider_policy or
// load_provider_policy.
void register_descriptor_policy(py::module_& module) {
    py::class_<DescriptorPolicyView>(module, "ProviderDescriptorPolicy")
        .def("__repr__", repr_showing({"identity"}))
        .def_property_readonly("identity", [](const DescriptorPolicyView& view) {
            // identity goes out as bytes, so its content reaches Python unchanged with no UTF-8
            // decode step.
            return py::bytes(view.policy->identity);
        });

    // Wraps the shared built-in policy, the same one a load call uses when its policy argument is
    // None.
    module.def("builtin_provider_policy",
               [] { return DescriptorPolicyView{descriptor::builtin_policy()}; });
    // Gives the built-in policy's JSON text as a Python str.
    module.def("provider_policy_json",
               [] { return py::str(std::string(descriptor::builtin_policy_json())); });
    module.def("provider_codec_defaults_json",
               [] { return py::str(std::string(descriptor::builtin_codec_defaults_json())); });
    // Both texts are required; a failure is raised as ValueError through value_or_raise.
    module.def("load_provider_policy", &load_descriptor_policy_or_raise, py::arg("family_json"),
               py::arg("resource_json"));
    module.def(
        "load_provider_descriptor",
        [](const std::string& source, const std::optional<DescriptorPolicyView>& policy) {
            // policy defaults to None, which policy_or_builtin turns into the built-in policy.
            return value_or_raise(descriptor::load(source, policy_or_builtin(policy)));
        },
        py::arg("source"), py::arg("policy") = py::none());
}

// Unlike the other descriptor types, this one can be built empty from Python and its two fields
// can be set freely.
void register_deployment_headers(py::module_& module) {
    py::class_<descriptor::DeploymentHeaderEnvironment>(module,
                                                        "ProviderDeploymentHeaderEnvironment")
        .def("__repr__", repr_showing({"anthropic_workspace_id", "anthropic_beta"}))
        .def(py::init<>())
        .def_readwrite("anthropic_workspace_id",
                       &descriptor::DeploymentHeaderEnvironment::anthropic_workspace_id)
        .def_readwrite("anthropic_beta", &descriptor::DeploymentHeaderEnvironment::anthropic_beta);

    // overrides defaults to a default-constructed HeaderOverrides, so a call with only source
    // applies no overrides.
    module.def(
        "load_provider_descriptor_with_environment_headers",
        [](const std::string& source, const Overrides& overrides,
           const std::optional<DescriptorPolicyView>& policy) {
            return value_or_raise(descriptor::load_with_environment_headers(
                source, overrides, policy_or_builtin(policy)));
        },
        py::arg("source"), py::arg("overrides") = Overrides{}, py::arg("policy") = py::none());
    // Here overrides and environment are both required; only policy falls back to the built-in
    // one.
    module.def(
        "load_provider_descriptor_with_deployment_headers",
        [](const std::string& source, const Overrides& overrides,
           const descriptor::DeploymentHeaderEnvironment& environment,
           const std::optional<DescriptorPolicyView>& policy) {
            return value_or_raise(descriptor::load_with_deployment_headers(
                source, overrides, environment, policy_or_builtin(policy)));
        },
        py::arg("source"), py::arg("overrides"), py::arg("environment"),
        py::arg("policy") = py::none());
}

// No constructor or members are bound: the runtime policy is an opaque value, obtained from the
// two functions below and passed on through ProviderRuntimeOptions.policy.
void register_runtime_policy(py::module_& module) {
    py::class_<RuntimePolicyView>(module, "ProviderRuntimePolicy");

    module.def("builtin_provider_runtime_policy",
               [] { return RuntimePolicyView{configuration::builtin_runtime_policy()}; });
    module.def("load_provider_runtime_policy", &load_runtime_policy_or_raise,
               py::arg("runtime_json"), py::arg("error_json"));
}

}  // namespace

// Classes are registered before the functions that take or return them, so those types are known
// to pybind11 when each function's signature is built.
void bind_provider_descriptors(py::module_& module) {
    register_validated_descriptor(module);
    register_descriptor_policy(module);
    register_deployment_headers(module);
    register_runtime_policy(module);
}

}  // namespace brindlax::pybind
