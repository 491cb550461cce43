// The program records that cross between authoring and running: sources, bundles, versions and
// activations, with their enums and the authoring vocabulary. All are immutable engine values;
// every read converts again and returns a new Python object.

#include <pybind11/stl.h>

#include <string>

#include "brindlax/program/authoring_manifest.hpp"
#include "brindlax/program/program_activation.hpp"
#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/program_source.hpp"
#include "brindlax/program/program_version.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using program::ProgramActivation;
using program::ProgramBundle;
using program::ProgramSource;
using program::ProgramVersion;

// Docstring of javascript_authoring_capability_manifest, registered in bind_authoring_manifest.
constexpr const char* kAuthoringManifestDoc =
    "Return the installed QuickJS graph-builder and command vocabulary.";

// One dict per sealed core definition, in the order the bundle returns them. The definition itself
// goes through json_to_python, while name and hash are copied as strings.
py::list sealed_core_definitions(const ProgramBundle& bundle) {
    py::list definitions;
    for (const auto& core : bundle.sealed_core_definitions()) {
        py::dict entry;
        entry["name"] = core.name;
        entry["definition_hash"] = core.definition_hash;
        entry["definition"] = json_to_python(core.definition);
        definitions.append(std::move(entry));
    }
    return definitions;
}

// Same shape as sealed_core_definitions: each diagnostic becomes a dict of code, message and its
// converted witness. A bundle without diagnostics gives an empty list.
py::list diagnostics(const ProgramBundle& bundle) {
    py::list found;
    for (const auto& diagnostic : bundle.diagnostics()) {
        py::dict entry;
        entry["code"] = diagnostic.code;
        entry["message"] = diagnostic.message;
        entry["witness"] = json_to_python(diagnostic.witness);
        found.append(std::move(entry));
    }
    return found;
}

}  // namespace

// A module-level function with no arguments; the engine's manifest is converted anew on each call.
void bind_authoring_manifest(py::module_& module) {
    module.def(
        "javascript_authoring_capability_manifest",
        [] { return json_to_python(program::javascript_authoring_capability_manifest()); },
        kAuthoringManifestDoc);
}

// ExecutionGuarantee has to exist before the registry builder binds it, because
// add_registered_node uses it as a default argument value.
void bind_source_enums(py::module_& module) {
    py::enum_<program::SourceKind>(module, "ProgramSourceKind")
        .value("CanonicalJson", program::SourceKind::CanonicalJson)
        .value("CppBuilder", program::SourceKind::CppBuilder)
        .value("JavaScript", program::SourceKind::JavaScript);
    py::enum_<program::ExecutionGuarantee>(module, "ExecutionGuarantee")
        .value("Strict", program::ExecutionGuarantee::Strict)
        .value("Recorded", program::ExecutionGuarantee::Recorded)
        .value("Unmanaged", program::ExecutionGuarantee::Unmanaged);
}

// ProgramSource has no bound constructor; a Python caller gets one from from_javascript or parse.
void bind_program_source(py::module_& module) {
    py::class_<ProgramSource>(module, "ProgramSource")
        .def("__repr__", repr_showing({"kind", "source_id", "source_hash"}))
        .def_static(
            "from_javascript",
            [](std::string source_id, std::string source_text) {
                // The three trailing arguments are left empty, so Python can set only the id and
                // the text.
                return ProgramSource::from_javascript(std::move(source_id), std::move(source_text),
                                                      {}, {}, {});
            },
            py::arg("source_id"), py::arg("source_text"))
        .def_static("parse", [](const std::string& text) { return ProgramSource::parse(text); })
        .def_property_readonly("kind", &ProgramSource::kind)
        .def_property_readonly("source_id", &ProgramSource::source_id)
        .def_property_readonly("source_hash", &ProgramSource::source_hash)
        .def_property_readonly(
            "document",
            [](const ProgramSource& source) { return json_to_python(source.document()); })
        .def("serialize_canonical", &ProgramSource::serialize_canonical);
}

// No constructor is bound: a ProgramBundle reaches Python from parse or from a compile.
void bind_program_bundle(py::module_& module) {
    py::class_<ProgramBundle>(module, "ProgramBundle")
        .def("__repr__", repr_showing({"id", "source_kind", "source_hash"}))
        .def_static("parse", [](const std::string& text) { return ProgramBundle::parse(text); })
        .def_property_readonly("id", &ProgramBundle::id)
        .def_property_readonly("source_kind", &ProgramBundle::source_kind)
        .def_property_readonly("source_hash", &ProgramBundle::source_hash)
        .def_property_readonly("execution_guarantee", &ProgramBundle::execution_guarantee)
        .def_property_readonly("sealed_core_definitions", &sealed_core_definitions)
        .def_property_readonly("diagnostics", &diagnostics)
        .def("serialize_canonical", &ProgramBundle::serialize_canonical);
}

// The engine's ownership_scope is exposed under the name owner_scope, matching the host and
// ProgramActivation.
void bind_program_version(py::module_& module) {
    py::class_<ProgramVersion>(module, "ProgramVersion")
        .def("__repr__", repr_showing({"id", "bundle_id", "owner_scope", "execution_guarantee"}))
        .def_static("parse", [](const std::string& text) { return ProgramVersion::parse(text); })
        .def_property_readonly("id", &ProgramVersion::id)
        .def_property_readonly("bundle_id", &ProgramVersion::bundle_id)
        .def_property_readonly("owner_scope", &ProgramVersion::ownership_scope)
        .def_property_readonly("execution_guarantee", &ProgramVersion::execution_guarantee)
        .def("serialize_canonical", &ProgramVersion::serialize_canonical);
}

// Registered before bind_local_program_host in init_program, because the host's activate and
// rollback return this enum and activation() returns ProgramActivation.
void bind_activation(py::module_& module) {
    py::enum_<program::ProgramActivationResult>(module, "ProgramActivationResult")
        .value("Activated", program::ProgramActivationResult::Activated)
        .value("AlreadyPresent", program::ProgramActivationResult::AlreadyPresent)
        .value("Conflict", program::ProgramActivationResult::Conflict);
    // No constructor is bound; instances come from parse or LocalProgramHost.activation().
    py::class_<ProgramActivation>(module, "ProgramActivation")
        .def("__repr__", repr_showing({"id", "owner_scope", "active_version_id", "generation"}))
        .def_property_readonly("owner_scope", &ProgramActivation::owner_scope)
        .def_property_readonly("active_version_id", &ProgramActivation::active_version_id)
        .def_property_readonly("generation", &ProgramActivation::generation)
        .def_property_readonly("policy_snapshot_hash", &ProgramActivation::policy_snapshot_hash)
        .def_property_readonly("id", &ProgramActivation::id)
        .def_static("parse", [](const std::string& text) { return ProgramActivation::parse(text); })
        .def("serialize_canonical", &ProgramActivation::serialize_canonical);
}

}  // namespace brindlax::pybind
