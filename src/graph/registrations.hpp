#pragma once

// The registration steps of init_graph, one per group of classes, in the files beside this one.

#include <memory>

#include "brindlax/pybind/init.hpp"

namespace brindlax::graph {
class GraphEngine;
}

namespace brindlax::pybind {

using GraphEngineClass = py::class_<graph::GraphEngine, std::shared_ptr<graph::GraphEngine>>;

// The process-wide translator of brindlax::graph::NodeExecutionError.
void register_node_execution_error_translator();
// export_schema.
void bind_export_schema(py::module_& module);
// RetryPolicy, CacheScope, RunMetadata.
void bind_run_settings(py::module_& module);
// ProviderBudgetAuthority, UsageAccumulator, ProviderOutcomes, ProviderLoopEntry,
// ProviderLoopHistory.
void bind_usage_records(py::module_& module);
// RunConfig.
void bind_run_configuration(py::module_& module);
// ToolGateContext, ToolDecision with ToolDecision.Kind (tool_gate.cpp).
void bind_tool_gate_records(py::module_& module);
// RunStatus, RunResult.
void bind_run_results(py::module_& module);
// CheckpointPhase, Checkpoint, PendingWrite.
void bind_checkpoint_records(py::module_& module);
// CheckpointConflictError, ThreadBusyError, ThreadHoldLostError, StoreUnavailableError,
// CheckpointStore, InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore.
void bind_checkpoint_stores(py::module_& module);
// UnansweredToolCallsError, ToolStepPendingError (turn_refusals.cpp).
void bind_turn_refusals(py::module_& module);
// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry, ToolExecutionController.
void bind_tool_execution_policies(py::module_& module);
// GraphEngine: the class, compile and the engine settings (graph_engine.cpp), with its members
// from the files below.
void bind_graph_engine(py::module_& module);
// GraphEngine.run, then resume, resume_from and run_stream (engine_runs.cpp).
void def_run(GraphEngineClass& cls);
void def_resumes_and_stream(GraphEngineClass& cls);
// GraphEngine.set_store, get_store, set_tool_gate, set_tool_execution_controller and
// set_hook_runtime, registered between run and resume (engine_attachments.cpp).
void def_engine_attachments(GraphEngineClass& cls);
// GraphEngine.set_tool_gate (tool_gate.cpp), registered among the attachments.
void def_set_tool_gate(GraphEngineClass& cls);
// GraphEngine.get_state, get_state_history, update_state and fork (engine_state.cpp).
void def_state_access(GraphEngineClass& cls);
// GraphEngine.run_async, run_stream_async and resume_async (engine_awaitables.cpp).
void def_awaitable_runs(GraphEngineClass& cls);
// GraphRegistry, _python_reducers, _python_conditions, their internal registration functions,
// ReducerRegistry, ConditionRegistry.
void bind_registries(py::module_& module);

}  // namespace brindlax::pybind
