#pragma once

// One run of a compiled graph: the super-step loop.

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/node_cache.hpp"
#include "brindlax/graph/run_context.hpp"
#include "brindlax/graph/run_result.hpp"
#include "event_sink.hpp"
#include "qarn/message.hpp"
#include "run_point.hpp"
#include "task_runner.hpp"

namespace brindlax::graph {

class ThreadHold;

// What a run is made of, settled by the engine when the run starts.
struct RunSetup {
    const CompiledGraph& graph;
    std::shared_ptr<CheckpointStore> store;   // null, or with no thread id: no checkpoints
    std::shared_ptr<asio::thread_pool> pool;  // null: tasks run on the run's own executor
    asio::any_io_executor task_executor;      // when set, where tasks run (RunMetadata)
    NodeCache& cache;
    NodeSettingsByName node_settings;
    RunContext context;
    EventSink events;
    std::int32_t max_steps = 0;
    std::function<void(std::int64_t step)> before_step;  // may be empty (RunMetadata)
    // A subgraph's run inside a node of its parent's run: the parent fires the run's own hooks
    // (the messages admitted into it, its terminal result, its failure), so this one does not.
    bool nested = false;
    // The run's hold on its thread in the store, if it keeps one: let go with its last save.
    ThreadHold* thread_hold = nullptr;
};

class GraphRun {
  public:
    explicit GraphRun(RunSetup setup);
    GraphRun(const GraphRun&) = delete;
    GraphRun& operator=(const GraphRun&) = delete;
    // Drops the run's execution-scoped cache entries.
    ~GraphRun();

    // A new run from `point`'s channels: replaces the "messages" channel with the chat
    // projection of `conversation` when there is one, writes `input` (an object or null) and
    // then `input_values`, then follows the graph's entry edges. The point's tasks, when it
    // continues a thread, are the thread's pending work: the run replaces them with its own.
    asio::awaitable<RunResult> start(RunPoint point,
                                     const std::optional<std::vector<qarn::Message>>& conversation,
                                     json input,
                                     std::map<std::string, ChannelValue> input_values = {});
    // Continues the work pending at `point`. A point that waits on an interrupt takes
    // context.resume_value as a user turn in the "messages" channel, when there is one.
    asio::awaitable<RunResult> resume(RunPoint point);
    // What the turn whose checkpoint `point` was read from ended with, as the run that saved it
    // returned it: its state there, interrupted when it waits at an interrupt. Nothing runs and
    // nothing is saved; a turn that ended publishes its result again through the
    // BeforeTerminalPublication hooks, as a run resumed at its end does.
    asio::awaitable<RunResult> replay(RunPoint point);

  private:
    asio::awaitable<RunResult> begin(RunPoint point,
                                     const std::optional<std::vector<qarn::Message>>& conversation,
                                     json input, std::map<std::string, ChannelValue> input_values);
    asio::awaitable<void> write_input_values(RunPoint& point,
                                             const std::map<std::string, ChannelValue>& values);
    void check_input_channel(const std::string& channel) const;
    bool admits_messages() const;
    asio::awaitable<RunResult> continue_from(RunPoint point);
    asio::awaitable<RunResult> ended_as(RunPoint point);
    // Awaits the run and fires RunFailed or RunCancelled when it ends with an error.
    asio::awaitable<RunResult> reporting_the_end(asio::awaitable<RunResult> run);
    asio::awaitable<void> admit_messages(const json& messages, const char* source);
    void replace_messages(RunPoint& point, const std::vector<qarn::Message>& conversation);
    asio::awaitable<RunResult> run_steps(RunPoint point);
    asio::awaitable<std::vector<TaskOutcome>> run_tasks(const RunPoint& point, std::int64_t step);
    void throw_if_stopped(std::int64_t step) const;
    void apply(GraphState& state, const std::string& writer, const ChannelWrite& write,
               std::int64_t step);
    void apply_results(RunPoint& point, const std::vector<TaskOutcome>& outcomes,
                       std::int64_t step);
    // Names the step in the run's context (RunContext::step_origin, step_path).
    void name_step(const RunPoint& point, std::int64_t step);
    // A governed run's turns on its thread's conversation follow one another: a step that would
    // run several tasks that make model calls at once (an llm_call, or a subgraph holding one at
    // any depth) is refused (std::logic_error) before any starts.
    void refuse_parallel_governed_calls(const RunPoint& point,
                                        const std::vector<std::size_t>& to_run) const;
    std::vector<Task> route(RunPoint& point, const std::vector<TaskOutcome>& outcomes) const;
    asio::awaitable<RunResult> interrupted(RunPoint point, std::vector<TaskOutcome> outcomes);
    // The result of a run that has no work left or reached its step limit, once the
    // BeforeTerminalPublication hooks let it out.
    asio::awaitable<RunResult> terminal_result(const RunPoint& point, bool step_limit_reached);
    RunResult result_for(const RunPoint& point, bool step_limit_reached);
    // The result of a point that waits at its interrupt record.
    RunResult interrupted_result(const RunPoint& point);
    // Saves the run's native messages in the native history archive, when the run has one and
    // they are any, and names their record in the result's marker.
    std::optional<std::string> archive_native_messages(
        const std::vector<qarn::Message>& messages) const;
    // Saves a checkpoint (with a store and a thread id) and fires CheckpointPublished. `last`:
    // the run saves nothing after it, so its hold on the thread goes with it.
    asio::awaitable<void> checkpoint(RunPoint& point, CheckpointPhase phase,
                                     const std::string& current_node, const char* source,
                                     bool last);
    void emit_values(const RunPoint& point);

    RunSetup setup_;
    std::string nested_path_;  // a subgraph's run: its node's place in the parent's step
    std::string run_key_;
    TaskScope scope_;
    std::vector<std::string> trace_;
    std::vector<qarn::Message> native_messages_;  // what the run's nodes wrote, in order
};

}  // namespace brindlax::graph
