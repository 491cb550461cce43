#pragma once

// The compiled, runnable graph.
//
// A run executes super-steps: every task due in a step runs (in parallel on the worker pool
// when there is one), the tasks' writes are applied through the channels' reducers when all
// have finished, and the graph's edges, conditions, Sends and Commands choose the next step's
// tasks. With a checkpoint store and a thread id, a checkpoint follows every step, so a run
// that was interrupted, stopped or failed can be resumed. docs/graph-format.md tells the whole
// story.
//
// One engine may serve concurrent runs from several threads as long as their thread ids
// differ: a run holds its thread, on the engine and in its checkpoint store (CheckpointStore::
// hold_thread), from its start to its end, and a second run, state update or fork of a held
// thread, on this engine or any other that shares the store, throws ThreadBusyError at once,
// having done nothing. Settings (worker pool, retry policies, caching, checkpoint store) and
// attachments (long-term store, tool gate, hook runtime, runtime interposition) belong before the
// first run.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_cache.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/graph/provider_interposition.hpp"
#include "brindlax/graph/run_config.hpp"
#include "brindlax/graph/run_result.hpp"
#include "brindlax/graph/store.hpp"
#include "brindlax/tool_gate.hpp"

namespace asio {
class thread_pool;
}

namespace brindlax {
class HookRuntime;
class ToolExecutionController;
}  // namespace brindlax

namespace brindlax::graph {

struct RunSetup;

struct EngineConfig {
    NodeContext node_context;
    std::shared_ptr<CheckpointStore> checkpoint_store;  // may be empty
};

// Shared objects an engine is built with. The long-term store, tool execution controller and
// hook runtime join this record with the parts of the engine that use them.
struct EngineResources {
    // Where node types, reducers and conditions are found; empty: the process-wide ones. The
    // engine compiles from a snapshot, so later registrations do not reach it.
    std::shared_ptr<GraphRegistry> registry;
};

class GraphEngine {
  public:
    // Both throw GraphDefinitionError when the definition has errors; a node factory's own
    // exception passes unchanged.
    static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& context,
                                                std::shared_ptr<CheckpointStore> store = nullptr);
    static std::unique_ptr<GraphEngine> build(const json& definition, EngineConfig config,
                                              EngineResources resources);

    GraphEngine(const GraphEngine&) = delete;
    GraphEngine& operator=(const GraphEngine&) = delete;
    ~GraphEngine();

    // Runs on the calling thread until the run completes, is interrupted or reaches
    // max_steps. A failing node ends it with NodeExecutionError, cancellation or a passed
    // deadline with CancelledException.
    RunResult run(const RunConfig& config);
    RunResult run(const RunConfig& config, RunMetadata metadata);
    // As run(), sending the events that config.stream_mode admits to `on_event`. Streamed
    // runs bypass the node cache.
    RunResult run_stream(const RunConfig& config, EventCallback on_event);
    // Continues the work pending in the thread's latest checkpoint: an interrupted run runs
    // the interrupted tasks again with resume_value in RunContext::resume_value (and, when
    // the graph has a "messages" channel and the value is not null, as a user turn there). An
    // empty on_event streams nothing.
    RunResult resume(const std::string& thread_id, const json& resume_value,
                     const EventCallback& on_event);
    // As resume(), from exactly `checkpoint_id`, with the limits, stream mode, cancel token and
    // request id of `config` (its input is not applied; its thread id, when set, must be the
    // checkpoint's). From the thread's latest checkpoint it continues it as resume() does; from
    // an older one it branches off, its first save made unconditionally. A retry of a request
    // that already resumed the thread goes on from where that attempt left it instead.
    RunResult resume_from(RunConfig config, std::string checkpoint_id, json resume_value,
                          EventCallback on_event, RunMetadata metadata, RunResources resources);

    // Awaitable twins: calling one only makes the awaitable; the run starts when it is first
    // awaited and proceeds on the awaiting coroutine's executor (nodes on the worker pool
    // when there is one).
    asio::awaitable<RunResult> run_async(RunConfig config);
    asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata);
    asio::awaitable<RunResult> run_stream_async(RunConfig config, EventCallback on_event);
    // The three referents must live until the awaitable has finished. `cancel_token` (may be
    // empty) stops the resumed run as RunConfig::cancel_token stops a run. `request_id` (may be
    // empty) names the resume's request as RunConfig::request_id names a run's: a retry of a
    // resume that already answered goes on with its turn without answering again.
    asio::awaitable<RunResult> resume_async(const std::string& thread_id, const json& resume_value,
                                            const EventCallback& on_event,
                                            std::shared_ptr<CancelToken> cancel_token = nullptr,
                                            std::string request_id = {});
    // The twin of resume_from, without events.
    asio::awaitable<RunResult> resume_from_async(RunConfig config, std::string checkpoint_id,
                                                 json resume_value, RunMetadata metadata);

    // The latest checkpoint's channels as GraphState::serialize() shows them; nothing without
    // a checkpoint store or a checkpoint.
    std::optional<json> get_state(const std::string& thread_id);
    // The state get_state serializes, its channel values shared (for a host that converts them
    // itself); nothing without a checkpoint store or a checkpoint.
    std::optional<GraphState> latest_state(const std::string& thread_id);
    // Newest first; empty without a checkpoint store. A negative limit is
    // std::invalid_argument.
    std::vector<Checkpoint> get_state_history(const std::string& thread_id, std::int32_t limit);
    // Writes channel values (an object, each value through its channel's reducer) on top of
    // the thread's latest checkpoint and saves the result as a new checkpoint. Without
    // as_node the checkpoint's pending work stays as it was; with it, the writes count as
    // that node's output: the next tasks become what its edges choose (START_NODE: the
    // graph's entry edges) and earlier pending work is dropped. Needs a checkpoint store.
    void update_state(const std::string& thread_id, const json& values, const std::string& as_node);
    // The same for values a host gave (channel -> value): they go into their channels as they
    // are where the reducer is the built-in "overwrite" or "append", without building JSON.
    void update_state(const std::string& thread_id,
                      const std::map<std::string, ChannelValue>& values,
                      const std::string& as_node);
    void update_state_writes(const std::string& thread_id, const std::vector<ChannelWrite>& writes,
                             const std::string& as_node);
    // Copies a checkpoint of one thread (its latest for an empty id), with its pending work,
    // into a new thread; returns the new checkpoint's id. Needs a checkpoint store.
    std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                     const std::string& checkpoint_id);

    // 1 (the default): no pool, tasks run one after another on the run's own executor. N >= 2:
    // an engine-owned pool of N threads runs a step's tasks in parallel. 0 counts as 1.
    // Throws std::logic_error while a run is in progress. A process forked from the one that
    // made the pool has none of its threads: there runs are refused until this is called again.
    void set_worker_count(std::size_t count);
    // hardware_concurrency(), or 4 when the platform does not say.
    void set_worker_count_auto();
    // As set_worker_count(threads), with a pool of that many threads that the caller made and
    // may share with other engines; its refusal while a run is in progress names
    // set_worker_count too.
    void set_worker_pool(std::shared_ptr<asio::thread_pool> pool, std::size_t threads);
    std::size_t worker_count() const;

    // Retry policy of a node, most specific first: set_node_retry_policy, the node's
    // "retry_policy" in the definition, set_retry_policy, the graph's "retry_policy", none.
    void set_retry_policy(const RetryPolicy& policy);
    void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);

    // Caching replays a node's earlier result for the same state instead of running it. Only
    // for pure nodes; the definition's "cache" setting is the starting point.
    void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
    void clear_node_cache() { cache_.clear(); }
    void set_node_cache_max_entries(std::uint64_t max_entries) {
        cache_.set_max_entries(max_entries);
    }
    NodeCache& node_cache() noexcept { return cache_; }

    void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
    // The controller whose policies every tool call of later runs passes (the built-in
    // "tool_dispatch" node); empty restores the process default. Runs in progress keep the
    // controller they started with.
    void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);

    // The long-term store every node of later runs reaches at RunContext::store; empty removes
    // it. Runs in progress keep the store they started with.
    void set_store(std::shared_ptr<Store> store);
    std::shared_ptr<Store> store() const;

    // The gate every tool call of later runs and resumes passes (tool_gating.hpp); an empty
    // function removes it. Runs in progress keep the gate they started with.
    void set_tool_gate(ToolGate gate);

    // The mandatory lifecycle hooks every later run and resume fires (docs/hooks.md); empty
    // removes them. Runs in progress keep the runtime they started with.
    void set_hook_runtime(std::shared_ptr<HookRuntime> runtime);

    // Where every built-in "llm_call" node of later runs and resumes sends its provider calls
    // instead of calling the node's provider (provider_interposition.hpp); empty restores direct
    // dispatch. Runs in progress keep what they started with.
    void set_runtime_interposition(std::shared_ptr<ProviderInterposition> interposition);

    const std::string& get_graph_name() const noexcept { return graph_.name; }

  private:
    class RunReservation;

    GraphEngine(CompiledGraph graph, EngineConfig config);

    asio::awaitable<RunResult> start_run(RunConfig config, RunMetadata metadata,
                                         EventCallback on_event);
    asio::awaitable<RunResult> resume_run(RunConfig config,
                                          std::optional<std::string> checkpoint_id,
                                          json resume_value, EventCallback on_event,
                                          RunMetadata metadata);
    RunSetup prepare_run(const RunConfig& config, const RunMetadata& metadata,
                         EventCallback on_event);
    std::shared_ptr<CheckpointStore> checkpoint_store() const;
    std::shared_ptr<CheckpointStore> require_store(const char* operation) const;
    bool pool_left_in_parent() const;
    void check_no_run_in_progress(const char* operation) const;  // with mutex_ held
    void abandon_pool_left_in_parent();
    // Checks that each of `channels` is the graph's, then applies `write` to the thread's latest
    // state and saves it as update_state says.
    void apply_update(const std::string& thread_id, const std::vector<std::string>& channels,
                      const std::function<void(GraphState&)>& write, const std::string& as_node);

    const CompiledGraph graph_;
    NodeCache cache_;

    // Guards the members below; a forked child inherits them whole.
    mutable ForkSafeMutex mutex_;
    std::shared_ptr<CheckpointStore> store_;
    std::shared_ptr<Store> long_term_store_;                              // may be empty
    std::shared_ptr<ToolExecutionController> tool_execution_controller_;  // may be empty
    ToolGate tool_gate_;                                                  // may be empty
    std::shared_ptr<HookRuntime> hook_runtime_;                           // may be empty
    std::shared_ptr<ProviderInterposition> provider_interposition_;       // may be empty
    std::shared_ptr<asio::thread_pool> pool_;  // null while worker_count_ is 1
    pid_t pool_process_ = 0;                   // the process whose threads pool_ has
    std::size_t worker_count_ = 1;
    std::optional<RetryPolicy> retry_policy_;
    std::map<std::string, RetryPolicy> node_retry_policies_;
    std::map<std::string, std::optional<CacheKeyPolicy>>
        cache_settings_;  // an empty optional turns caching off
    std::set<std::string> running_threads_;
    std::size_t running_count_ = 0;
    // A forked child has none of the parent's runs in progress.
    ResetInForkedChild forget_runs_in_child_{[this] {
        running_threads_.clear();
        running_count_ = 0;
    }};
};

}  // namespace brindlax::graph
