/*
 * Collects the next super-step's tasks. Edges and gotos schedule node names, each at most once and
 * never END_NODE, while Sends are queued separately with their inputs. finish then releases every
 * join whose sources have all arrived, and returns the scheduled nodes followed by the Sends. The
 * barrier arrivals are passed in, so they persist across steps.
 */
#include "router.hpp"

#include <algorithm>
#include <stdexcept>

#include "brindlax/graph/node_names.hpp"
#include "brindlax/utf8.hpp"

namespace brindlax::graph {
namespace {

std::string route_keys(const ConditionalEdge& edge) {
    std::string keys;
    for (const auto& route : edge.routes) keys += (keys.empty() ? "" : ", ") + route.first;
    return keys;
}

}  // namespace

void Router::follow_edges(const std::string& node, const GraphState& state,
                          BarrierState& barriers) {
    auto edges = graph_.edges.find(node);
    if (edges == graph_.edges.end()) return;  // the branch ends here
    for (const auto& target : edges->second.targets) schedule(target);
    for (const auto& conditional : edges->second.conditional) {
        const std::string key = conditional.choose(state);
        auto route = conditional.routes.find(key);
        // A key that the routes do not name is an error, and the message lists the route keys for
        // comparison.
        if (route == conditional.routes.end()) {
            throw std::runtime_error(
                "Condition '" + conditional.condition + "' on the edge from '" + node +
                "' returned '" + valid_utf8(key) +
                "', which its routes do not name (routes: " + route_keys(conditional) + ")");
        }
        schedule(route->second);
    }
    // This only records the arrival; the join is scheduled in finish, once every one of its
    // sources has arrived.
    for (const auto& join : edges->second.joins) barriers[join].insert(node);
}

void Router::go_to(const std::string& node) { schedule(node); }

void Router::send(const Send& send) {
    // A null input becomes an empty object. Sends are never deduplicated, so two Sends to the same
    // node give two tasks.
    sends_.push_back(Task{send.target_node, send.input.is_null() ? json::object() : send.input});
}

std::vector<Task> Router::finish(BarrierState& barriers) {
    for (const auto& [join, sources] : graph_.barriers) {
        auto arrived = barriers.find(join);
        if (arrived == barriers.end()) continue;
        // Fires when the arrivals cover every source of the join: sources {a,b} with arrivals {a}
        // keep waiting, while arrivals {a,b} fire. Erasing the arrivals makes the next round wait
        // for all sources again.
        if (std::includes(arrived->second.begin(), arrived->second.end(), sources.begin(),
                          sources.end())) {
            schedule(join);
            barriers.erase(arrived);
        }
    }
    std::vector<Task> tasks;
    for (const auto& node : scheduled_) tasks.push_back(Task{node, std::nullopt});
    tasks.insert(tasks.end(), sends_.begin(), sends_.end());
    return tasks;
}

void Router::schedule(const std::string& node) {
    if (node == END_NODE) return;
    // Only the first scheduling of a node adds it, so the order is that of first scheduling.
    if (seen_.insert(node).second) scheduled_.push_back(node);
}

}  // namespace brindlax::graph
