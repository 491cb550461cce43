// SchemaProviderDefaults and SchemaProvider: the engine's own provider, which speaks a provider
// family's wire format over HTTP. Everything but the constructor is Provider's. The constructor
// copies its three records, so later changes to the Python objects do not reach the provider.

#include "brindlax/llm/schema_provider.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using Defaults = llm::SchemaProvider::Defaults;

void bind_defaults(py::module_& module) {
    py::class_<Defaults>(module, "SchemaProviderDefaults")
        .def("__repr__", repr_showing({"provider", "responses_store"}))
        .def(py::init<>())
        .def_property(
            "provider", [](const Defaults& defaults) { return defaults.provider; },
            [](Defaults& defaults, std::optional<qarn::OpenRouterRouting> routing) {
                defaults.provider = std::move(routing);
            })
        .def_readwrite("responses_store", &Defaults::responses_store);
}

void bind_provider(py::module_& module) {
    // Made once, here: every call that leaves out `options` copies this one.
    qarn::runtime::Options builtin_options(qarn::configuration::builtin_runtime_policy());
    py::class_<llm::SchemaProvider, Provider, std::shared_ptr<llm::SchemaProvider>>(
        module, "SchemaProvider")
        .def(py::init<qarn::descriptor::ValidatedDescriptor, qarn::runtime::Options, Defaults>(),
             py::arg("descriptor"),
             py::arg_v("options", std::move(builtin_options), "ProviderRuntimeOptions()"),
             py::arg_v("defaults", Defaults(), "SchemaProviderDefaults()"));
}

}  // namespace

void bind_schema_provider(py::module_& module) {
    bind_defaults(module);
    bind_provider(module);
}

}  // namespace brindlax::pybind
