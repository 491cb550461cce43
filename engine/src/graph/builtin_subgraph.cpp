// The built-in "subgraph" node: a graph of its own, run as one node of its parent.

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "builtin_config.hpp"
#include "graph_run.hpp"
#include "nested_compile.hpp"
#include "run_point.hpp"

namespace brindlax::graph {
namespace {

constexpr const char* kType = "subgraph";
constexpr std::int32_t kDefaultMaxSteps = 50;

// Channel name -> channel name: the channel written from the one read.
using ChannelMap = std::map<std::string, std::string>;

std::string label(const std::string& node) { return std::string(kType) + " node '" + node + "'"; }

// The config's "input" or "output", an object of channel names; nothing when it has none.
std::optional<ChannelMap> channel_map(const std::string& node, const json& config,
                                      const char* key) {
    const auto found = config.find(key);
    if (found == config.end()) return std::nullopt;
    if (!found->is_object()) {
        throw std::invalid_argument(label(node) + ": config key '" + key +
                                    "' must be an object of channel names");
    }
    ChannelMap map;
    for (const auto& [to, from] : found->items()) {
        if (!from.is_string()) {
            throw std::invalid_argument(label(node) + ": config key '" + key + "' maps '" + to +
                                        "' to something that is not a channel name");
        }
        map.emplace(to, from.get<std::string>());
    }
    return map;
}

void require_child_channel(const std::string& node, const CompiledGraph& graph,
                           const std::string& channel, const char* key) {
    if (!graph.channels.count(channel)) {
        throw std::invalid_argument(label(node) + ": config key '" + key + "' names channel '" +
                                    channel + "', which its graph does not declare");
    }
}

std::int32_t max_steps_of(const std::string& node, const json& config) {
    const auto found = config.find("max_steps");
    if (found == config.end()) return kDefaultMaxSteps;
    if (!found->is_number_integer() || found->get<std::int64_t>() < 1 ||
        found->get<std::int64_t>() > std::numeric_limits<std::int32_t>::max()) {
        throw std::invalid_argument(label(node) +
                                    ": config key 'max_steps' must be a whole number from 1");
    }
    return found->get<std::int32_t>();
}

// The channels both graphs declare, each to itself.
ChannelMap shared_channels(const CompiledGraph& graph, const GraphState& parent) {
    ChannelMap shared;
    for (const auto& [channel, compiled] : graph.channels) {
        if (parent.has_channel(channel)) shared.emplace(channel, channel);
    }
    return shared;
}

// The child's events reach the parent's stream as its own, named "<node>/<child node>".
EventSink child_events(const NodeInput& input, const std::string& node) {
    if (!input.stream) return EventSink();
    EventCallback parent = *input.stream;
    return EventSink(
        [parent, node](const GraphEvent& event) {
            GraphEvent renamed = event;
            renamed.node_name = event.node_name.empty() ? node : node + "/" + event.node_name;
            parent(renamed);
        },
        input.ctx.stream_mode);
}

// The checkpoint of an execution's thread where it stopped to ask, as the parent's interrupt
// record names it: that very one, even when a later turn's execution saved after it. A record
// of an earlier release names none: then the thread's latest. Nothing when the execution did
// not ask, or the named checkpoint is not in the thread (a fork's copy of the record).
struct Stop {
    Checkpoint checkpoint;
    bool is_latest = false;
};

std::optional<Stop> where_it_stopped(CheckpointStore& store, const std::string& thread,
                                     const std::string& execution, const json& interrupt) {
    std::optional<Checkpoint> latest = store.load_latest(thread);
    const auto named = interrupt.find("subgraph_checkpoints");
    if (named == interrupt.end() || !named->is_object()) {
        if (!latest) return std::nullopt;
        return Stop{std::move(*latest), true};
    }
    const auto id = named->find(execution);
    if (id == named->end() || !id->is_string()) return std::nullopt;
    if (latest && latest->id == id->get_ref<const std::string&>())
        return Stop{std::move(*latest), true};
    std::optional<Checkpoint> exact = store.load_by_id(id->get<std::string>());
    if (!exact || exact->thread_id != thread) return std::nullopt;
    return Stop{std::move(*exact), false};
}

}  // namespace

struct SubgraphNode::Parts {
    CompiledGraph graph;
    std::optional<ChannelMap> inputs;   // child channel <- parent channel; none: the shared ones
    std::optional<ChannelMap> outputs;  // parent channel <- child channel; none: the shared ones
    std::int32_t max_steps = kDefaultMaxSteps;
    NodeSettingsByName settings;
    NodeCache cache;
    bool makes_model_calls = false;
};

SubgraphNode::SubgraphNode(std::string name, const json& config, const NodeContext& context)
    : name_(std::move(name)), parts_(std::make_unique<Parts>()) {
    check_config_keys(kType, name_, config, {"graph", "input", "output", "max_steps"});
    const auto graph = config.is_object() ? config.find("graph") : config.end();
    if (!config.is_object() || graph == config.end() || !graph->is_object()) {
        throw std::invalid_argument(label(name_) +
                                    ": config key 'graph' must hold the graph's definition");
    }
    parts_->graph = compile_nested(*graph, context, "graph");
    parts_->inputs = channel_map(name_, config, "input");
    parts_->outputs = channel_map(name_, config, "output");
    parts_->max_steps = max_steps_of(name_, config);
    if (parts_->graph.has_errors()) return;  // the outer compile reports them
    for (const auto& [child, parent] : parts_->inputs.value_or(ChannelMap{})) {
        require_child_channel(name_, parts_->graph, child, "input");
    }
    for (const auto& [parent, child] : parts_->outputs.value_or(ChannelMap{})) {
        require_child_channel(name_, parts_->graph, child, "output");
    }
    for (const auto& [node, compiled] : parts_->graph.nodes) {
        parts_->settings[node] = defined_settings(parts_->graph, compiled);
        parts_->makes_model_calls =
            parts_->makes_model_calls || graph::makes_model_calls(*compiled.node);
    }
}

bool SubgraphNode::makes_model_calls() const { return parts_->makes_model_calls; }

SubgraphNode::~SubgraphNode() = default;

asio::awaitable<NodeResult> SubgraphNode::execute(NodeInput input) {
    const RunContext& run = input.ctx;
    Parts& parts = *parts_;
    // Checkpoints go under the parent's thread, in a namespace of the execution's own: the
    // node's, or, when its step runs it several times (Sends to it), the execution's within it,
    // so that no execution saves over another's and each finds its own when the parent resumes.
    const std::string execution =
        input.execution == 0 ? name_ : name_ + "/" + std::to_string(input.execution);
    const std::string thread = run.thread_id.empty() ? "" : run.thread_id + "/" + execution;
    const bool can_keep_checkpoints = run.checkpoint_store && !thread.empty();

    RunContext context = run;
    context.thread_id = thread;
    context.step = 0;
    context.step_path = run.step_path + "/" + execution;
    context.resume_value.reset();
    context.resumed_interrupt = nullptr;
    context.native_history_archive = nullptr;  // the parent keeps the run's native history
    context.cancellation = nullptr;            // the child's run makes its own

    // An interrupt of this node came from inside the subgraph: resuming the parent resumes it.
    std::optional<RunPoint> interrupted;
    if (can_keep_checkpoints && run.resumed_interrupt.is_object() &&
        run.resumed_interrupt.value("node", "") == name_) {
        if (auto stop =
                where_it_stopped(*run.checkpoint_store, thread, execution, run.resumed_interrupt)) {
            RunPoint point = read_run_point(parts.graph, stop->checkpoint, *run.checkpoint_store);
            // An older checkpoint is branched off, as resume_from branches the parent's.
            point.continues_latest = stop->is_latest;
            if (!point.interrupt.is_null()) {
                context.resume_value = run.resume_value;
                context.resumed_interrupt = point.interrupt;
                interrupted = std::move(point);
            }
        }
    }

    const ChannelMap inputs =
        parts.inputs ? *parts.inputs : shared_channels(parts.graph, input.state);
    RunSetup setup{.graph = parts.graph,
                   .store = can_keep_checkpoints ? run.checkpoint_store : nullptr,
                   .pool = nullptr,
                   .cache = parts.cache,
                   .node_settings = parts.settings,
                   .context = std::move(context),
                   .events = child_events(input, name_),
                   .max_steps = parts.max_steps,
                   .before_step = {},
                   .nested = true};
    GraphRun child(std::move(setup));

    RunResult result;
    try {
        if (interrupted) {
            result = co_await child.resume(std::move(*interrupted));
        } else {
            std::optional<std::vector<qarn::Message>> conversation;
            json given = json::object();
            for (const auto& [to, from] : inputs) {
                if (!input.state.has_channel(from)) {
                    throw std::invalid_argument(label(name_) + ": its input reads channel '" +
                                                from + "', which the graph does not declare");
                }
                if (to == MESSAGES_CHANNEL) {
                    conversation = input.state.get_provider_messages(from);
                } else if (json value = input.state.get(from); !value.is_null()) {
                    given[to] = std::move(value);
                }
            }
            RunPoint start;
            start.state = parts.graph.initial_state();
            result = co_await child.start(std::move(start), conversation, given);
        }
    } catch (const NodeExecutionError& failed) {
        // A node of the subgraph that failed for good fails this node with its own error.
        if (failed.cause()) std::rethrow_exception(failed.cause());
        throw;
    }

    if (result.interrupted) {
        NodeInterrupt asks(result.interrupt_reason, result.interrupt_value);
        // The human's answer goes back to the subgraph, which adds it to its own conversation.
        asks.keep_answer_out_of_messages();
        if (!result.checkpoint_id.empty()) asks.stopped_at(execution, result.checkpoint_id);
        throw asks;
    }
    if (result.max_steps_exhausted()) {
        throw std::runtime_error(label(name_) + ": its graph reached its step limit of " +
                                 std::to_string(parts.max_steps) + " before it ended");
    }
    NodeResult written;
    const ChannelMap outputs =
        parts.outputs ? *parts.outputs : shared_channels(parts.graph, input.state);
    for (const auto& [to, from] : outputs) {
        // A channel that went into the subgraph takes its final value; any other channel takes
        // it through its reducer.
        bool round_trip = false;
        for (const auto& [child, parent] : inputs) round_trip = round_trip || parent == to;
        written.writes.push_back(
            ChannelWrite{to, result.output.value(from, json()),
                         round_trip ? ChannelWrite::Mode::OVERWRITE : ChannelWrite::Mode::REDUCE});
    }
    co_return written;
}

}  // namespace brindlax::graph
