#pragma once

// The registration steps of init_graph, one per group of classes, in the files beside this one.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// CheckpointPhase, Checkpoint, PendingWrite.
void bind_checkpoint_records(py::module_& module);
// CheckpointStore, InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore.
void bind_checkpoint_stores(py::module_& module);
// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void bind_tool_execution_policies(py::module_& module);

}  // namespace brindlax::pybind
