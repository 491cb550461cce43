#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "brindlax/caller_context.hpp"
#include "brindlax/cancel_token.hpp"
#include "brindlax/graph/provider_interposition.hpp"
#include "brindlax/graph/provider_records.hpp"
#include "brindlax/graph/store.hpp"
#include "brindlax/graph/stream_mode.hpp"
#include "brindlax/json.hpp"
#include "brindlax/provider_observer.hpp"
#include "brindlax/tool_gate.hpp"
#include "brindlax/usage_accumulator.hpp"

namespace brindlax {
class HookRuntime;
class ToolExecutionController;
}  // namespace brindlax

namespace qarn {
class NativeArchive;
}

namespace brindlax::graph {

class CheckpointStore;
class RunCancellation;
class ThreadHold;

// What a node is told about the run it is part of. The engine fills one per run from the
// run's RunConfig and RunMetadata and hands it to every node by reference; only `step` and
// the step's names change during the run, between super-steps.
struct RunContext {
    std::shared_ptr<CancelToken> cancel_token;  // may be empty
    // Where a node adds the usage of its provider calls: never empty in a run, since a run
    // without one in its RunConfig makes its own. The run's result reports its snapshot.
    std::shared_ptr<UsageAccumulator> usage;
    // Where a node records its provider calls' outcomes: never empty in a run, like `usage`.
    std::shared_ptr<ProviderOutcomes> provider_outcomes;
    std::shared_ptr<ProviderLoopHistory> provider_loop_history;  // may be empty
    ProviderObserver on_provider_event;                          // may be empty
    // RunConfig::native_history_archive, for nodes that keep native history; may be empty.
    std::shared_ptr<qarn::NativeArchive> native_history_archive;
    std::uint64_t model_token_budget = 0;  // 0: no ceiling
    std::string run_id;
    // The run's name for its governed conversation (ProviderCallIdentity::run_id): run_id, or,
    // for a run given none, one the engine made.
    std::string conversation_run_id;
    // A name of this run alone, made when it starts: a run that keeps no checkpoints names its
    // steps by it, so that no other run, not even one given the same run id, takes a step of it
    // for its own.
    std::string instance_id;
    std::string owner_scope;  // who the run belongs to (RunMetadata); may be empty
    std::shared_ptr<CancelToken> budget_cancel_token;  // may be empty
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string trace_id;
    // What started the run carried along (RunMetadata::caller_context); may be empty.
    CallerContext caller_context;
    std::string thread_id;
    std::int32_t step = 0;  // the super-step running now
    // The running step's names, the same whenever the step runs again (resumed from its
    // checkpoint after a crash, or a node of it retried): `step_origin` names the outermost run's
    // step (the checkpoint it started from, or this run's instance without one, and its number);
    // `step_path` places a subgraph's step within it (its nodes and steps), empty outside one.
    std::string step_origin;
    std::string step_path;
    StreamMode stream_mode = StreamMode::ALL;
    std::optional<json> resume_value;  // set when the run resumes an earlier one
    // The engine's long-term store (GraphEngine::set_store), shared by every run of the
    // engine; empty when none is installed.
    std::shared_ptr<Store> store;
    // What tool dispatch passes every call through: the engine's installed controller, or
    // empty for the process default (ToolExecutionController::process_default()).
    std::shared_ptr<ToolExecutionController> tool_execution_controller;
    // The engine's tool gate (GraphEngine::set_tool_gate), which tool dispatch consults through
    // gate_tool_calls() (tool_gating.hpp); empty when none is installed.
    ToolGate tool_gate;
    // The engine's checkpoint store, for nodes that run graphs of their own (a subgraph keeps
    // its checkpoints there); empty when the engine keeps none.
    std::shared_ptr<CheckpointStore> checkpoint_store;
    // How the run's cancellation reaches the operations its nodes wait on
    // (brindlax/graph/run_cancellation.hpp); set by the run as it starts its steps.
    std::shared_ptr<RunCancellation> cancellation;
    // The run's hold on its thread in the checkpoint store; empty for a run without a thread.
    // Tool calls the run leaves running keep it until they return.
    std::shared_ptr<ThreadHold> thread_hold;
    // The engine's mandatory lifecycle hooks (GraphEngine::set_hook_runtime), fired by the run
    // and its built-in nodes; empty when none is installed.
    std::shared_ptr<HookRuntime> hook_runtime;
    // The engine's runtime interposition (GraphEngine::set_runtime_interposition), through which
    // the built-in "llm_call" nodes send their provider calls; empty when none is installed.
    std::shared_ptr<ProviderInterposition> provider_interposition;
    // While a resumed run runs the interrupted step again: the interrupt it answers, as its
    // checkpoint recorded it ({"node", "reason", "value"}); null otherwise.
    json resumed_interrupt;
};

// Whether the run's cancel token has been cancelled (never, for a run without one).
inline bool is_cancelled(const RunContext& run) {
    return run.cancel_token && run.cancel_token->is_cancelled();
}

}  // namespace brindlax::graph
