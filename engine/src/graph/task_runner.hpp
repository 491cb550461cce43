#pragma once

// One task of a super-step: its node's execution with events, caching and retries.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <unordered_map>

#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/node_cache.hpp"
#include "brindlax/graph/run_config.hpp"
#include "event_sink.hpp"
#include "run_point.hpp"

namespace brindlax::graph {

// How one node runs in this run, settled when the run starts.
struct NodeSettings {
    GraphNode* node = nullptr;  // the compiled graph's node
    RetryPolicy retry_policy;
    std::optional<CacheKeyPolicy> cache;  // set when the node's results are cached
};

// Every node's settings, by name: looked up for each task of every step, so hashed.
using NodeSettingsByName = std::unordered_map<std::string, NodeSettings>;

// How `node` of `graph` runs by the definition alone: its own retry policy, else the graph's,
// else a single attempt; its results cached when the definition says so.
NodeSettings defined_settings(const CompiledGraph& graph, const CompiledNode& node);

// What every task of one run shares.
struct TaskScope {
    const CompiledGraph& graph;
    const RunContext& context;
    const EventSink& events;
    NodeCache& cache;
    const std::string& run_key;  // tags the run's execution-scoped cache entries
    const NodeSettingsByName& settings;
};

struct TaskOutcome {
    NodeResult result;
    bool completed = false;  // `result` holds the task's output
    bool replayed = false;   // the output was kept from before an interrupt, not made now
    std::optional<NodeInterrupt> interrupt;
    std::exception_ptr failure;  // ends the run
};

// Never throws: whatever happens ends up in the outcome. A node that keeps failing gives a
// NodeExecutionError; cancellation while waiting to retry gives a CancelledException.
// `execution` numbers the task among its step's executions of its node (NodeInput::execution).
asio::awaitable<TaskOutcome> run_task(const TaskScope& scope, const Task& task,
                                      const GraphState& view, std::int64_t step,
                                      std::size_t execution);

}  // namespace brindlax::graph
