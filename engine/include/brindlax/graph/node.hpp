#pragma once

// The node interface: what the engine calls for each execution of a node, what it hands the
// node and what it takes back.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/command.hpp"
#include "brindlax/graph/graph_event.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/run_context.hpp"
#include "brindlax/graph/send.hpp"

namespace brindlax::graph {

// Receives the events of a streamed run, on whichever engine thread emits them.
using EventCallback = std::function<void(const GraphEvent&)>;

// Everything one execution of a node sees. The referents live until the execution ends; a
// node must not keep references to them beyond it.
struct NodeInput {
    const GraphState& state;
    const RunContext& ctx;
    // The run's stream sink, or null when nobody listens (a run that is not streamed). Events
    // a node emits here are admitted by the run's stream mode like the engine's own.
    const EventCallback* stream = nullptr;
    // Which of its step's executions of the node this is, when the step runs the node more than
    // once (Sends to it): 1, 2, ... in the order of the step's tasks, the same when the step runs
    // again after an interrupt. 0 when the node runs once in its step.
    std::size_t execution = 0;

    void emit(const GraphEvent& event) const {
        if (stream) (*stream)(event);
    }
};

// What a node hands back: channel writes, and optionally a routing override and fan-out.
struct NodeResult {
    ChannelWriteList writes;
    std::optional<Command> command;  // a non-empty goto_node replaces the node's edges
    SendList sends;
};

// A node of a compiled graph. One object serves every execution of its node, also executions
// of concurrent runs on other threads, so an implementation must be safe to call from
// several threads at once.
//
// execute() may throw NodeInterrupt to pause the run for a human answer; any other exception
// is a failure that the engine retries under the node's retry policy.
class GraphNode {
  public:
    virtual ~GraphNode() = default;
    virtual asio::awaitable<NodeResult> execute(NodeInput input) = 0;
    virtual std::string get_name() const = 0;
};

}  // namespace brindlax::graph
