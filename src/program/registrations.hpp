#pragma once

// The registration steps of init_program, in the files beside this one. init_program calls them
// in the module's fixed order, so every class exists before a later signature names it.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// javascript_authoring_capability_manifest, ProgramSourceKind, ExecutionGuarantee (records.cpp).
void bind_authoring_manifest(py::module_& module);
void bind_source_enums(py::module_& module);
// ProgramTerminalStatus, ProgramRunBudget, ProgramUsage (results.cpp).
void bind_terminal_status(py::module_& module);
void bind_budget_and_usage(py::module_& module);
// ProgramSource (records.cpp).
void bind_program_source(py::module_& module);
// ProgramRegistrySnapshot, ProgramRegistryBuilder (registry_builder.cpp).
void bind_registry_builder(py::module_& module);
// ProgramBundle (records.cpp), ProgramCompiler (compiler.cpp), ProgramVersion (records.cpp).
void bind_program_bundle(py::module_& module);
void bind_program_compiler(py::module_& module);
void bind_program_version(py::module_& module);
// ProgramFailure, ProgramCoreCheckpointIdentity, ProgramPendingInputKind, ProgramPendingState,
// ProgramPendingInput, ProgramPendingEffect, ProgramInterrupt, ProgramResult (results.cpp).
void bind_failure_and_checkpoint(py::module_& module);
void bind_pending_records(py::module_& module);
void bind_interrupt_and_result(py::module_& module);
// ProgramHandle (host.cpp).
void bind_program_handle(py::module_& module);
// ProgramActivationResult, ProgramActivation (records.cpp).
void bind_activation(py::module_& module);
// LocalProgramHost (host.cpp).
void bind_local_program_host(py::module_& module);

}  // namespace brindlax::pybind
