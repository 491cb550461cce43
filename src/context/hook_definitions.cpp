// The hook definition model: eight enumerations, three plain records that Python fills, and the
// immutable HookDefinition the engine makes from a record or reads from its canonical text.
//
// Enum fields read as enum objects that refer to the field inside their record; `predicate` and
// `input_mapper` read as views into their record; every other field reads as a new value. None of
// it releases the GIL.

#include <pybind11/stl.h>

#include <set>
#include <string>
#include <vector>

#include "brindlax/hooks/hook_definition.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "hook_registrations.hpp"

namespace brindlax::pybind {
namespace {

// Registers the four enums that say when a hook runs and how the engine treats it. Each Python
// name is bound to the C++ enumerator of the same name, so renaming one here changes only what
// Python calls it, not its value.
void bind_phase_and_policy_enums(py::module_& module) {
    // These are the values HookDefinitionData.phase takes.
    py::enum_<HookPhase>(module, "HookPhase")
        .value("MessageAdmitted", HookPhase::MessageAdmitted)
        .value("BeforeProviderRequest", HookPhase::BeforeProviderRequest)
        .value("AfterProviderResponse", HookPhase::AfterProviderResponse)
        .value("BeforeToolExecution", HookPhase::BeforeToolExecution)
        .value("AfterToolExecution", HookPhase::AfterToolExecution)
        .value("CheckpointPublished", HookPhase::CheckpointPublished)
        .value("BeforeTerminalPublication", HookPhase::BeforeTerminalPublication)
        .value("RunFailed", HookPhase::RunFailed)
        .value("RunCancelled", HookPhase::RunCancelled);
    py::enum_<HookDelivery>(module, "HookDelivery")
        .value("BlockingMandatory", HookDelivery::BlockingMandatory)
        .value("DurableObservational", HookDelivery::DurableObservational);
    py::enum_<HookFailureMode>(module, "HookFailureMode")
        .value("FailClosed", HookFailureMode::FailClosed)
        .value("Continue", HookFailureMode::Continue);
    py::enum_<HookIdempotency>(module, "HookIdempotency")
        .value("Idempotent", HookIdempotency::Idempotent)
        .value("NonIdempotent", HookIdempotency::NonIdempotent);
}

// HookPredicateKind's member 0 keeps its bare name "True"; Python reaches it through getattr,
// __members__ or HookPredicateKind(0).
void bind_predicate_and_mapper_enums(py::module_& module) {
    // These are the values HookPredicate.kind takes.
    py::enum_<HookPredicateKind>(module, "HookPredicateKind")
        .value("True", HookPredicateKind::True)
        .value("All", HookPredicateKind::All)
        .value("Any", HookPredicateKind::Any)
        .value("Not", HookPredicateKind::Not)
        .value("Equals", HookPredicateKind::Equals)
        .value("Exists", HookPredicateKind::Exists);
    // These are the values HookPredicate.field takes.
    py::enum_<RuntimeEventField>(module, "RuntimeEventField")
        .value("Type", RuntimeEventField::Type)
        .value("OwnerScope", RuntimeEventField::OwnerScope)
        .value("RunId", RuntimeEventField::RunId)
        .value("DataPointer", RuntimeEventField::DataPointer);
    // These are the values HookInputMapper.kind takes.
    py::enum_<HookInputMapperKind>(module, "HookInputMapperKind")
        .value("JsonPointer", HookInputMapperKind::JsonPointer)
        .value("Template", HookInputMapperKind::Template)
        .value("HostMapper", HookInputMapperKind::HostMapper);
    // make_python_hook_runtime compares these by value: a target's contract keeps std::max of its
    // definitions' effects. Two definitions of one target, one ReadOnly and one ExternalWrite,
    // leave whichever of the two is greater in the C++ enum.
    py::enum_<ToolEffectClass>(module, "ToolEffectClass")
        .value("Unknown", ToolEffectClass::Unknown)
        .value("ReadOnly", ToolEffectClass::ReadOnly)
        .value("ExternalRead", ToolEffectClass::ExternalRead)
        .value("WorkspaceWrite", ToolEffectClass::WorkspaceWrite)
        .value("ExternalWrite", ToolEffectClass::ExternalWrite);
}

// A predicate is a tree: each node holds a kind, and its children are further HookPredicate nodes.
void bind_predicate(py::module_& module) {
    py::class_<HookPredicate> cls(module, "HookPredicate");
    // repr shows every field bound below, children included, so a nested tree prints in full.
    cls.def("__repr__", repr_showing({"kind", "field", "pointer", "value", "children"}));
    cls.def(py::init<>())
        .def_readwrite("kind", &HookPredicate::kind)
        .def_readwrite("field", &HookPredicate::field)
        .def_readwrite("pointer", &HookPredicate::pointer);
    // value is bound through def_json_member rather than def_readwrite, unlike kind, field and
    // pointer.
    def_json_member(cls, "value", &HookPredicate::value);
    // Copies both ways: a child read or assigned never aliases the tree.
    cls.def_property(
        "children", [](const HookPredicate& predicate) { return predicate.children; },
        [](HookPredicate& predicate, std::vector<HookPredicate> children) {
            // The vector arrives by value, already converted from the Python list, so moving it
            // avoids a second copy. Because the getter returns a copy,
            // predicate.children.append(x) changes nothing; assign the whole list instead.
            predicate.children = std::move(children);
        });
}

void bind_input_mapper(py::module_& module) {
    py::class_<HookInputMapper> cls(module, "HookInputMapper");
    cls.def("__repr__", repr_showing({"kind", "json_pointer", "value_template", "host_mapper_id"}));
    cls.def(py::init<>())
        .def_readwrite("kind", &HookInputMapper::kind)
        .def_readwrite("json_pointer", &HookInputMapper::json_pointer);
    // value_template is bound through def_json_member, the same way HookPredicate.value is.
    def_json_member(cls, "value_template", &HookInputMapper::value_template);
    cls.def_readwrite("host_mapper_id", &HookInputMapper::host_mapper_id);
}

// This is the plain record that HookDefinition.create takes; nothing here checks it.
void bind_definition_data(py::module_& module) {
    py::class_<HookDefinitionData>(module, "HookDefinitionData")
        .def("__repr__", repr_showing({"definition_id", "phase", "priority", "delivery",
                                       "failure_mode", "effect", "target_id"}))
        .def(py::init<>())
        .def_readwrite("definition_id", &HookDefinitionData::definition_id)
        .def_readwrite("priority", &HookDefinitionData::priority)
        .def_readwrite("phase", &HookDefinitionData::phase)
        .def_readwrite("delivery", &HookDefinitionData::delivery)
        .def_readwrite("failure_mode", &HookDefinitionData::failure_mode)
        .def_readwrite("idempotency", &HookDefinitionData::idempotency)
        .def_readwrite("effect", &HookDefinitionData::effect)
        .def_readwrite("target_id", &HookDefinitionData::target_id)
        // A set or frozenset, read as a new set.
        .def_property(
            "required_capabilities",
            [](const HookDefinitionData& data) { return data.required_capabilities; },
            [](HookDefinitionData& data, std::set<std::string> capabilities) {
                // As with children, data.required_capabilities.add("x") changes only the returned
                // copy; assign a new set to change the record.
                data.required_capabilities = std::move(capabilities);
            })
        .def_readwrite("predicate", &HookDefinitionData::predicate)
        .def_readwrite("input_mapper", &HookDefinitionData::input_mapper);
}

// `data` reads as a copy: a view would let Python change a checked definition behind its
// canonical text.
void bind_definition(py::module_& module) {
    // The immutable form of a definition. Python makes one only through create, from a
    // HookDefinitionData, or through parse, from canonical text. serialize_canonical writes that
    // text out.
    py::class_<HookDefinition>(module, "HookDefinition")
        .def("__repr__", repr_showing({"id", "data"}))
        .def_static("create", &HookDefinition::create)
        .def_static("parse", &HookDefinition::parse)
        .def_property_readonly("id",
                               [](const HookDefinition& definition) { return definition.id(); })
        .def_property_readonly("data",
                               [](const HookDefinition& definition) { return definition.data(); })
        .def("serialize_canonical", &HookDefinition::serialize_canonical);
}

}  // namespace

// init_hooks calls this before it registers HookRuntime, HookBoundaryBlocked and
// create_hook_runtime.
void bind_hook_definitions(py::module_& module) {
    bind_phase_and_policy_enums(module);
    bind_predicate_and_mapper_enums(module);
    bind_predicate(module);
    bind_input_mapper(module);
    bind_definition_data(module);
    bind_definition(module);
}

}  // namespace brindlax::pybind
