// ProgramRegistryBuilder and ProgramRegistrySnapshot. The builder takes no Python callables: it
// enters executables already registered process-wide (NodeFactory.register_type,
// ReducerRegistry.register_reducer, ConditionRegistry.register_condition, or built in) under the
// identity the caller declares. A node type is looked up in the process-wide factory each time a
// node is made, so the snapshot holds only its name.

#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/condition_registry.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/graph/reducer_registry.hpp"
#include "brindlax/program/registry_snapshot.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using program::ExecutableKind;
using program::ExecutableManifest;
using program::ExecutionGuarantee;
using program::RegistrySnapshot;
using program::RegistrySnapshotBuilder;

// Runtime label of every manifest built in this file, whatever its kind.
constexpr const char* kRuntimeLabel = "python-registered-executable";

// The Python ProgramRegistryBuilder: open while it holds an engine builder, sealed once build()
// took it, whether that build succeeded or not.
class ProgramRegistryBuilderBinding {
  public:
    // Every add_registered_* call goes through open(), so any add after build() raises
    // logic_error.
    RegistrySnapshotBuilder& open() {
        if (!builder_) throw std::logic_error("ProgramRegistryBuilder is already sealed");
        return *builder_;
    }

    RegistrySnapshot build() {
        // The engine builder is moved out of the heap object, the pointer is reset, and only then
        // is the local builder built; a second build() fails in open().
        RegistrySnapshotBuilder builder = std::move(open());
        builder_.reset();
        return std::move(builder).build();
    }

  private:
    // A new binding starts open with an empty engine builder.
    std::unique_ptr<RegistrySnapshotBuilder> builder_ = std::make_unique<RegistrySnapshotBuilder>();
};

// Sets the manifest's kind, identity and runtime label only. Capabilities, effects and execution
// guarantee keep their defaults unless add_registered_node sets them.
ExecutableManifest manifest(ExecutableKind kind, std::string name, std::string semantic_version,
                            std::string implementation_digest) {
    ExecutableManifest manifest;
    manifest.kind = kind;
    manifest.name = std::move(name);
    manifest.semantic_version = std::move(semantic_version);
    manifest.implementation_digest = std::move(implementation_digest);
    manifest.runtime = kRuntimeLabel;
    return manifest;
}

// Made when a program's node is created: the type is resolved through the process-wide factory
// then, so the factory holds nothing but the type's name.
graph::NodeFactoryFunction registered_node_factory(std::string type_name) {
    // The lambda captures the type name by value. The factory is asked only when a node is made,
    // so a type registered with NodeFactory after this call is still found then.
    return [type_name = std::move(type_name)](const std::string& name, const json& config,
                                              const graph::NodeContext& ctx) {
        return graph::NodeFactory::instance().create(type_name, name, config, ctx);
    };
}

ProgramRegistryBuilderBinding& add_registered_node(
    ProgramRegistryBuilderBinding& self, std::string type_name, std::string semantic_version,
    std::string implementation_digest, std::vector<std::string> required_capabilities,
    std::vector<std::string> declared_effects, ExecutionGuarantee execution_guarantee) {
    RegistrySnapshotBuilder& builder = self.open();
    auto& factory = graph::NodeFactory::instance();
    json config_schema = factory.config_schema(type_name);
    // A config schema that is not a JSON object falls back to {"type":"object"}, and node effects
    // that are not an object fall back to an empty object.
    if (!config_schema.is_object()) config_schema = {{"type", "object"}};
    json node_effects = factory.node_effects(type_name);
    if (!node_effects.is_object()) node_effects = json::object();
    ExecutableManifest entry =
        manifest(ExecutableKind::Node, type_name, std::move(semantic_version),
                 std::move(implementation_digest));
    // Only node manifests carry capabilities and effects; the local host's policy_snapshot
    // collects these lists from every manifest to build its allow lists.
    entry.required_capabilities = std::move(required_capabilities);
    entry.declared_effects = std::move(declared_effects);
    entry.execution_guarantee = execution_guarantee;
    builder.add_node(std::move(entry), registered_node_factory(std::move(type_name)),
                     std::move(config_schema), std::move(node_effects), {});
    // Returns the same binding so calls chain; with the reference return policy, Python receives
    // the existing builder instead of a copy.
    return self;
}

ProgramRegistryBuilderBinding& add_registered_reducer(ProgramRegistryBuilderBinding& self,
                                                      std::string name,
                                                      std::string semantic_version,
                                                      std::string implementation_digest) {
    RegistrySnapshotBuilder& builder = self.open();
    // Unlike a node type, the reducer is looked up now, when it is added, and the snapshot stores
    // the object that is returned.
    auto reducer = graph::ReducerRegistry::instance().get(name);
    builder.add_reducer(manifest(ExecutableKind::Reducer, std::move(name),
                                 std::move(semantic_version), std::move(implementation_digest)),
                        std::move(reducer));
    return self;
}

ProgramRegistryBuilderBinding& add_registered_condition(ProgramRegistryBuilderBinding& self,
                                                        std::string name,
                                                        std::string semantic_version,
                                                        std::string implementation_digest) {
    RegistrySnapshotBuilder& builder = self.open();
    auto& conditions = graph::ConditionRegistry::instance();
    // The condition and its spec are both fetched from the process-wide registry at add time.
    auto condition = conditions.get(name);
    auto spec = conditions.condition_spec(name);
    builder.add_condition(manifest(ExecutableKind::Condition, std::move(name),
                                   std::move(semantic_version), std::move(implementation_digest)),
                          std::move(condition), std::move(spec));
    return self;
}

}  // namespace

void bind_registry_builder(py::module_& module) {
    // No constructor is bound: a ProgramRegistrySnapshot comes only from
    // ProgramRegistryBuilder.build().
    py::class_<RegistrySnapshot>(module, "ProgramRegistrySnapshot")
        .def("__repr__", repr_showing({"fingerprint"}))
        .def_property_readonly("fingerprint", &RegistrySnapshot::fingerprint)
        .def_property_readonly(
            "manifest",
            [](const RegistrySnapshot& snapshot) { return json_to_python(snapshot.manifest()); })
        .def("serialize_canonical", &RegistrySnapshot::serialize_canonical);

    // A node added without keywords gets empty capability and effect lists and the Strict
    // guarantee.
    py::class_<ProgramRegistryBuilderBinding>(module, "ProgramRegistryBuilder")
        .def(py::init<>())
        .def("add_registered_node", &add_registered_node, py::arg("type_name"),
             py::arg("semantic_version"), py::arg("implementation_digest"),
             py::arg("required_capabilities") = std::vector<std::string>{},
             py::arg("declared_effects") = std::vector<std::string>{},
             py::arg("execution_guarantee") = ExecutionGuarantee::Strict,
             py::return_value_policy::reference)
        .def("add_registered_reducer", &add_registered_reducer, py::arg("name"),
             py::arg("semantic_version"), py::arg("implementation_digest"),
             py::return_value_policy::reference)
        .def("add_registered_condition", &add_registered_condition, py::arg("name"),
             py::arg("semantic_version"), py::arg("implementation_digest"),
             py::return_value_policy::reference)
        .def("build", &ProgramRegistryBuilderBinding::build);
}

}  // namespace brindlax::pybind
