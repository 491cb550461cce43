#pragma once

#include <set>
#include <string>
#include <vector>

#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/graph_compiler.hpp"
#include "brindlax/graph/send.hpp"
#include "run_point.hpp"

namespace brindlax::graph {

// Collects the tasks of the next super-step from what finished in this one.
class Router {
  public:
    explicit Router(const CompiledGraph& graph) : graph_(graph) {}

    // The finished node's edges: plain targets, the routes its conditions choose on `state`,
    // and its arrival at the barriers it feeds.
    void follow_edges(const std::string& node, const GraphState& state, BarrierState& barriers);
    // A Command's goto_node, in place of the node's edges.
    void go_to(const std::string& node);
    void send(const Send& send);

    // Scheduled nodes, each once and in the order first scheduled, then the joins whose
    // barriers are complete (their arrivals are cleared), then the Sends in order.
    std::vector<Task> finish(BarrierState& barriers);

  private:
    void schedule(const std::string& node);

    const CompiledGraph& graph_;
    std::vector<std::string> scheduled_;
    std::set<std::string> seen_;
    std::vector<Task> sends_;
};

}  // namespace brindlax::graph
