// Run budgets, usage and results. The budget is the one record Python makes and changes; the
// others come from the engine and are read-only. ProgramResult.provider_budget_authority and
// ProgramInterrupt.pending_input / pending_effect are views into their immutable owner that
// keep it alive; every other read returns a new object.

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <string>

#include "brindlax/program/program_result.hpp"
#include "brindlax/program/run_budget.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using program::CoreCheckpointIdentity;
using program::ProgramFailure;
using program::ProgramInterrupt;
using program::ProgramPendingEffect;
using program::ProgramPendingInput;
using program::ProgramResult;
using program::ProgramUsage;
using program::RunBudget;

// Adds the members that ProgramPendingInput and ProgramPendingEffect share to a class object that
// already exists, so they are declared once. Pending must provide state, payload, result_schema,
// expires_at_unix_ms and serialize_canonical as members, or this instantiation fails to compile.
// Class is the py::class_ for that same type.
template <class Pending, class Class>
void def_pending_common(Class& cls) {
    // state and expires_at_unix_ms bind the member functions directly. payload and result_schema
    // go through lambdas because their JSON has to pass through json_to_python, which builds a
    // fresh Python object on every read, so mutating that object leaves the record unchanged.
    cls.def_property_readonly("state", &Pending::state)
        .def_property_readonly(
            "payload", [](const Pending& pending) { return json_to_python(pending.payload()); })
        .def_property_readonly(
            "result_schema",
            [](const Pending& pending) { return json_to_python(pending.result_schema()); })
        .def_property_readonly("expires_at_unix_ms", &Pending::expires_at_unix_ms)
        .def("serialize_canonical", &Pending::serialize_canonical);
}

// A view of the optional record inside its owner, or None.
template <class Record>
const Record* view_of(const std::optional<Record>& record) {
    // nullptr reaches Python as None. The pointer aims into the optional's own storage and is
    // valid only while the owner lives, so each caller pairs it with reference_internal.
    return record ? &*record : nullptr;
}

}  // namespace

// Registers the terminal statuses under their C++ enumerator names. No export_values call is made,
// so a status is reached only through the enum, as ProgramTerminalStatus.Completed, never as a
// module attribute.
void bind_terminal_status(py::module_& module) {
    using program::ProgramTerminalStatus;
    py::enum_<ProgramTerminalStatus>(module, "ProgramTerminalStatus")
        .value("Completed", ProgramTerminalStatus::Completed)
        .value("Interrupted", ProgramTerminalStatus::Interrupted)
        .value("Cancelled", ProgramTerminalStatus::Cancelled)
        .value("BudgetExhausted", ProgramTerminalStatus::BudgetExhausted)
        .value("TimedOut", ProgramTerminalStatus::TimedOut)
        .value("Failed", ProgramTerminalStatus::Failed)
        .value("AmbiguousEffect", ProgramTerminalStatus::AmbiguousEffect)
        .value("CheckpointIncompatible", ProgramTerminalStatus::CheckpointIncompatible);
}

void bind_budget_and_usage(py::module_& module) {
    // This is the only record here with a constructor and writable fields: Python builds a default
    // budget and sets limits one at a time. __repr__ lists only four of the nine fields, so the
    // max_* limits are readable and settable but never shown in it.
    py::class_<RunBudget>(module, "ProgramRunBudget")
        .def("__repr__", repr_showing({"wall_time_ms", "model_tokens", "monetary_microunits",
                                       "max_concurrency"}))
        .def(py::init<>())
        .def_readwrite("wall_time_ms", &RunBudget::wall_time_ms)
        .def_readwrite("model_tokens", &RunBudget::model_tokens)
        .def_readwrite("monetary_microunits", &RunBudget::monetary_microunits)
        .def_readwrite("max_concurrency", &RunBudget::max_concurrency)
        .def_readwrite("max_program_operations", &RunBudget::max_program_operations)
        .def_readwrite("max_core_steps", &RunBudget::max_core_steps)
        .def_readwrite("max_dynamic_compiles", &RunBudget::max_dynamic_compiles)
        .def_readwrite("max_child_depth", &RunBudget::max_child_depth)
        .def_readwrite("max_total_children", &RunBudget::max_total_children);
    // No py::init is registered, so calling ProgramUsage() from Python raises TypeError, and every
    // field is read-only.
    py::class_<ProgramUsage>(module, "ProgramUsage")
        .def("__repr__", repr_showing({"wall_time_ms", "model_tokens", "monetary_microunits",
                                       "program_operations", "core_steps", "peak_concurrency"}))
        .def_readonly("wall_time_ms", &ProgramUsage::wall_time_ms)
        .def_readonly("model_tokens", &ProgramUsage::model_tokens)
        .def_readonly("monetary_microunits", &ProgramUsage::monetary_microunits)
        .def_readonly("program_operations", &ProgramUsage::program_operations)
        .def_readonly("core_steps", &ProgramUsage::core_steps)
        .def_readonly("peak_concurrency", &ProgramUsage::peak_concurrency);
}

void bind_failure_and_checkpoint(py::module_& module) {
    // There is no constructor here either. provider_outcome is returned by value from its lambda,
    // so Python gets a copy rather than a view into the failure. witness is converted from JSON on
    // each read, and == uses the C++ operator== of ProgramFailure.
    py::class_<ProgramFailure>(module, "ProgramFailure")
        .def("__repr__", repr_showing({"code", "message"}))
        .def_readonly("code", &ProgramFailure::code)
        .def_readonly("message", &ProgramFailure::message)
        .def_readonly("operation_id", &ProgramFailure::operation_id)
        .def_readonly("core_node", &ProgramFailure::core_node)
        .def_readonly("attempts", &ProgramFailure::attempts)
        .def_property_readonly(
            "witness",
            [](const ProgramFailure& failure) { return json_to_python(failure.witness); })
        .def_property_readonly(
            "provider_outcome",
            [](const ProgramFailure& failure) { return failure.provider_outcome; })
        .def_property_readonly("provider_cause",
                               [](const ProgramFailure& failure) {
                                   return exception_cause_to_python(failure.provider_cause);
                               })
        .def(py::self == py::self);
    // checkpoint_schema_version can be read but is left out of __repr__.
    py::class_<CoreCheckpointIdentity>(module, "ProgramCoreCheckpointIdentity")
        .def("__repr__",
             repr_showing({"core_name", "core_generation_id", "core_thread_id", "checkpoint_id"}))
        .def_readonly("core_name", &CoreCheckpointIdentity::core_name)
        .def_readonly("core_generation_id", &CoreCheckpointIdentity::core_generation_id)
        .def_readonly("core_thread_id", &CoreCheckpointIdentity::core_thread_id)
        .def_readonly("checkpoint_id", &CoreCheckpointIdentity::checkpoint_id)
        .def_readonly("checkpoint_schema_version",
                      &CoreCheckpointIdentity::checkpoint_schema_version);
}

// Neither pending class has a constructor, so Python cannot create one. Here they are reached
// through ProgramInterrupt.pending_input and pending_effect.
void bind_pending_records(py::module_& module) {
    using program::ProgramPendingInputKind;
    using program::ProgramPendingState;
    py::enum_<ProgramPendingInputKind>(module, "ProgramPendingInputKind")
        .value("Input", ProgramPendingInputKind::Input)
        .value("CapabilityResult", ProgramPendingInputKind::CapabilityResult);
    py::enum_<ProgramPendingState>(module, "ProgramPendingState")
        .value("Awaiting", ProgramPendingState::Awaiting)
        .value("Consumed", ProgramPendingState::Consumed)
        .value("Expired", ProgramPendingState::Expired)
        .value("Cancelled", ProgramPendingState::Cancelled)
        .value("Ambiguous", ProgramPendingState::Ambiguous);

    // The class object is kept in a variable instead of being chained to completion because
    // def_pending_common must add its members to this same registered class afterwards.
    py::class_<ProgramPendingInput> input(module, "ProgramPendingInput");
    // The repr names state, which def_pending_common adds below. Both pending classes show
    // operation_id, call_id and state, and differ only in kind versus effect_id.
    input.def("__repr__", repr_showing({"operation_id", "call_id", "kind", "state"}));
    input.def_property_readonly("operation_id", &ProgramPendingInput::operation_id)
        .def_property_readonly("call_id", &ProgramPendingInput::call_id)
        .def_property_readonly("kind", &ProgramPendingInput::kind);
    def_pending_common<ProgramPendingInput>(input);

    py::class_<ProgramPendingEffect> effect(module, "ProgramPendingEffect");
    effect.def("__repr__", repr_showing({"operation_id", "call_id", "effect_id", "state"}));
    effect.def_property_readonly("operation_id", &ProgramPendingEffect::operation_id)
        .def_property_readonly("call_id", &ProgramPendingEffect::call_id)
        .def_property_readonly("effect_id", &ProgramPendingEffect::effect_id);
    def_pending_common<ProgramPendingEffect>(effect);
}

void bind_interrupt_and_result(py::module_& module) {
    // pending_input and pending_effect return pointers from view_of. reference_internal ties each
    // returned object to this interrupt, so holding only the view keeps the interrupt alive. An
    // absent record reads as None.
    py::class_<ProgramInterrupt>(module, "ProgramInterrupt")
        .def("__repr__", repr_showing({"core_node", "value"}))
        .def_readonly("core_node", &ProgramInterrupt::core_node)
        .def_property_readonly(
            "value",
            [](const ProgramInterrupt& interrupt) { return json_to_python(interrupt.value); })
        .def_property_readonly(
            "pending_input",
            [](const ProgramInterrupt& interrupt) { return view_of(interrupt.pending_input); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "pending_effect",
            [](const ProgramInterrupt& interrupt) { return view_of(interrupt.pending_effect); },
            py::return_value_policy::reference_internal);

    // There is no constructor: a ProgramResult comes from ProgramResult.parse on a text, and
    // serialize_canonical gives text back. provider_budget_authority works as a view only if
    // result.provider_budget_authority() returns a reference to the optional stored in the result,
    // because a pointer into a returned temporary would dangle once the lambda ends.
    py::class_<ProgramResult>(module, "ProgramResult")
        .def("__repr__", repr_showing({"id", "status", "run_id", "output"}))
        .def_static("parse", [](const std::string& text) { return ProgramResult::parse(text); })
        .def_property_readonly("id", &ProgramResult::id)
        .def_property_readonly("status", &ProgramResult::status)
        .def_property_readonly("run_id", &ProgramResult::run_id)
        .def_property_readonly("program_version_id", &ProgramResult::program_version_id)
        .def_property_readonly("bundle_id", &ProgramResult::bundle_id)
        .def_property_readonly("operation_id", &ProgramResult::operation_id)
        .def_property_readonly("attempt", &ProgramResult::attempt)
        .def_property_readonly("checkpoint", &ProgramResult::checkpoint)
        .def_property_readonly("interrupt", &ProgramResult::interrupt)
        .def_property_readonly(
            "provider_budget_authority",
            [](const ProgramResult& result) { return view_of(result.provider_budget_authority()); },
            py::return_value_policy::reference_internal)
        .def_property_readonly(
            "output", [](const ProgramResult& result) { return json_to_python(result.output()); })
        .def_property_readonly("usage", &ProgramResult::usage)
        .def_property_readonly("remaining_budget", &ProgramResult::remaining_budget)
        .def_property_readonly("execution_trace", &ProgramResult::execution_trace)
        .def_property_readonly("failure", &ProgramResult::failure)
        .def("serialize_canonical", &ProgramResult::serialize_canonical);
}

}  // namespace brindlax::pybind
