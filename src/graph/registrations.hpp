#pragma once

// The registration steps of init_graph, one per group of classes, in the files beside this one.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// The process-wide translator of brindlax::graph::NodeExecutionError.
void register_node_execution_error_translator();
// RetryPolicy, CacheScope, RunMetadata.
void bind_run_settings(py::module_& module);
// ProviderBudgetAuthority, UsageAccumulator, ProviderOutcomes, ProviderLoopEntry,
// ProviderLoopHistory.
void bind_usage_records(py::module_& module);
// RunConfig.
void bind_run_configuration(py::module_& module);
// RunStatus, RunResult.
void bind_run_results(py::module_& module);
// CheckpointPhase, Checkpoint, PendingWrite.
void bind_checkpoint_records(py::module_& module);
// CheckpointStore, InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore.
void bind_checkpoint_stores(py::module_& module);
// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void bind_tool_execution_policies(py::module_& module);

}  // namespace brindlax::pybind
