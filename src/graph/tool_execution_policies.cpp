// Tool execution policies: the host's per-tool concurrency contracts, the registries that keep
// them and the controllers that enforce them in tool dispatch. Policies are values: they are
// copied into and out of a registry, never shared with it.
//
// Every method keeps the GIL; the registry's own lock never waits for Python.

#include <pybind11/stl.h>

#include <memory>

#include "brindlax/pybind/value_repr.hpp"
#include "brindlax/tool_execution_controller.hpp"
#include "brindlax/tool_execution_policy.hpp"
#include "brindlax/tool_execution_policy_registry.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

// These constants become the __doc__ text of the Python classes and methods they are passed to
// below.
constexpr const char* kToolConcurrencyDoc =
    "Host-declared concurrency contract for one named tool.";
constexpr const char* kPolicyDoc =
    "Host-owned execution policy. The default is keyed-exclusive: repeated calls to one tool "
    "serialize until the host explicitly widens it.";
constexpr const char* kRegistryDoc = "Thread-safe host-owned policies keyed by exact tool name.";
constexpr const char* kUpsertDoc = "Replace the host policy for one exact tool name.";
constexpr const char* kControllerDoc =
    "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool "
    "invocation.";
constexpr const char* kControllerInitDoc =
    "Create a controller. Pass one registry to share resource limits across engines.";

// Only the six enumerators listed here get Python names; each keeps its C++ spelling.
void bind_tool_concurrency(py::module_& module) {
    py::enum_<ToolConcurrency>(module, "ToolConcurrency", kToolConcurrencyDoc)
        .value("Reentrant", ToolConcurrency::Reentrant)
        .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
        .value("Exclusive", ToolConcurrency::Exclusive)
        .value("Capacity", ToolConcurrency::Capacity)
        .value("SingleFlight", ToolConcurrency::SingleFlight)
        .value("ExternalLimited", ToolConcurrency::ExternalLimited);
}

void bind_policy(py::module_& module) {
    // No holder is given, so each Python ToolExecutionPolicy owns its own policy. Python passes
    // these values to registry methods, and the registry's own copy does not change when the
    // Python object is edited afterwards.
    py::class_<ToolExecutionPolicy>(module, "ToolExecutionPolicy", kPolicyDoc)
        .def("__repr__",
             repr_showing({"concurrency", "capacity", "max_pending", "resource_key_template"}))
        .def(py::init<>())
        // By value: a contract read earlier must not follow later writes to the policy.
        .def_property(
            "concurrency", [](const ToolExecutionPolicy& policy) { return policy.concurrency; },
            [](ToolExecutionPolicy& policy, ToolConcurrency concurrency) {
                // The setter stores the enum as given. Nothing in these bindings checks how
                // concurrency, capacity and max_pending combine; that check happens only when the
                // caller invokes validate().
                policy.concurrency = concurrency;
            })
        .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
        .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
        .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
        .def("validate", &ToolExecutionPolicy::validate);
}

void bind_registry(py::module_& module) {
    using Registry = ToolExecutionPolicyRegistry;
    // A std::shared_ptr holder lets one Python registry be handed to several controllers. Each of
    // them then points at the same registry object, not at a copy of it.
    py::class_<Registry, std::shared_ptr<Registry>>(module, "ToolExecutionPolicyRegistry",
                                                    kRegistryDoc)
        .def(py::init<>())
        .def("upsert", &Registry::upsert, py::arg("tool_name"), py::arg("policy"), kUpsertDoc)
        .def("erase", &Registry::erase, py::arg("tool_name"))
        .def("set_default", &Registry::set_default, py::arg("policy"))
        .def("resolve", &Registry::resolve, py::arg("tool_name"));
}

void bind_controller(py::module_& module) {
    using Controller = ToolExecutionController;
    // The holder has to be std::shared_ptr because the factory constructor below returns one from
    // std::make_shared.
    py::class_<Controller, std::shared_ptr<Controller>>(module, "ToolExecutionController",
                                                        kControllerDoc)
        .def(py::init([](std::shared_ptr<ToolExecutionPolicyRegistry> policies) {
                 // None from Python arrives as an empty shared_ptr and is moved into the config
                 // unchanged. A given registry is moved in as the same object the caller holds, so
                 // policies read through the controller is that object.
                 return std::make_shared<Controller>(
                     ToolExecutionControllerConfig{std::move(policies)});
             }),
             py::arg("policies") = nullptr, kControllerInitDoc)
        .def_property_readonly("policies", &Controller::policies);
}

}  // namespace

// Each class is registered before the bindings whose signatures mention it. This lets pybind11
// print Python class names, not C++ ones, in the generated docstrings.
void bind_tool_execution_policies(py::module_& module) {
    bind_tool_concurrency(module);
    bind_policy(module);
    bind_registry(module);
    bind_controller(module);
}

}  // namespace brindlax::pybind
