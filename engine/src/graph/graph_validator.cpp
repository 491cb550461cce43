// The graph-wide analyses of a compiled graph, and the report that gathers them with the
// compiler's findings.

#include "brindlax/graph/graph_validator.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "brindlax/graph/node_names.hpp"

namespace brindlax::graph {
namespace {

using NodeSet = std::set<std::string>;

std::string in_quotes(const std::string& text) { return "'" + text + "'"; }

// Where a node's edges lead when it has run: its plain targets and every route of its
// conditional edges. END_NODE is not a node and is left out.
std::vector<std::string> successors(const CompiledGraph& graph, const std::string& node) {
    std::vector<std::string> next;
    auto edges = graph.edges.find(node);
    if (edges == graph.edges.end()) return next;
    for (const auto& target : edges->second.targets) next.push_back(target);
    for (const auto& conditional : edges->second.conditional) {
        for (const auto& [key, target] : conditional.routes) next.push_back(target);
    }
    next.erase(std::remove(next.begin(), next.end(), std::string(END_NODE)), next.end());
    return next;
}

// The nodes that can run, following edges from START_NODE. With `barriers_wait`, a barrier's
// node counts only once every source of the barrier can run (the barrier can fire); without,
// reaching one source is enough (an edge path leads there).
NodeSet reachable(const CompiledGraph& graph, bool barriers_wait) {
    NodeSet reached;
    std::map<std::string, std::size_t> arrived;  // join node -> its sources taken off `due`
    std::deque<std::string> due{START_NODE};
    auto visit = [&](const std::string& node) {
        if (reached.insert(node).second) due.push_back(node);
    };
    while (!due.empty()) {
        const std::string node = due.front();
        due.pop_front();
        for (const auto& next : successors(graph, node)) visit(next);
        auto edges = graph.edges.find(node);
        if (edges == graph.edges.end()) continue;
        // Each node leaves `due` once, so counting arrivals tells when the last source has
        // come without rescanning every source (a wide fan-in would make that quadratic).
        for (const auto& join : edges->second.joins) {
            const bool fires = ++arrived[join] == graph.barriers.at(join).size();
            if (fires || !barriers_wait) visit(join);
        }
    }
    return reached;
}

Diagnostic warning(std::string path, std::string message, json witness, std::string hint) {
    return Diagnostic{
        "E10", "warning", std::move(path), std::move(message), std::move(witness), std::move(hint)};
}

void find_unreachable_nodes(const CompiledGraph& graph, const NodeSet& reached,
                            std::vector<Diagnostic>& found) {
    for (const auto& [name, node] : graph.nodes) {
        if (reached.count(name)) continue;
        found.push_back(warning(
            "nodes." + name,
            "No edge path from \"" + std::string(START_NODE) + "\" leads to node " +
                in_quotes(name) + ": it runs only if a node sends to it (Send) or jumps to it " +
                "(Command goto)",
            name, "Add an edge into " + in_quotes(name) + ", or remove the node"));
    }
}

// A barrier is dead when one of its sources is reached by edges, but only through the
// barrier's own node (directly or further on): the barrier waits for a node that waits for it.
// Sources that no edge reaches at all are unreachable nodes, reported as such.
void find_dead_barriers(const CompiledGraph& graph, const NodeSet& reached, const NodeSet& fired,
                        std::vector<Diagnostic>& found) {
    for (const auto& [join, sources] : graph.barriers) {
        json waiting = json::array();
        std::string names;
        for (const auto& source : sources) {
            if (!reached.count(source) || fired.count(source)) continue;
            waiting.push_back(source);
            names += (names.empty() ? "" : ", ") + in_quotes(source);
        }
        if (waiting.empty()) continue;
        found.push_back(warning(
            graph.barrier_paths.at(join),
            "The barrier into " + in_quotes(join) + " never fires: it waits for " + names +
                ", which can run only after the barrier has fired",
            std::move(waiting),
            "Give each source of the barrier an edge path from \"" + std::string(START_NODE) +
                "\" that does not pass through " + in_quotes(join)));
    }
}

std::string count_of(std::size_t count, const std::string& noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace

bool ValidationReport::has_errors() const { return !errors().empty(); }

std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::errors() const {
    std::vector<std::reference_wrapper<const Diagnostic>> found;
    for (const auto& diagnostic : diagnostics) {
        if (diagnostic.severity == "error") found.emplace_back(diagnostic);
    }
    return found;
}

std::vector<std::reference_wrapper<const Diagnostic>> ValidationReport::warnings() const {
    std::vector<std::reference_wrapper<const Diagnostic>> found;
    for (const auto& diagnostic : diagnostics) {
        if (diagnostic.severity == "warning") found.emplace_back(diagnostic);
    }
    return found;
}

std::string ValidationReport::summary() const {
    if (diagnostics.empty()) return "The graph definition is clean.";
    std::string text =
        count_of(errors().size(), "error") + ", " + count_of(warnings().size(), "warning") + ":";
    for (const auto& diagnostic : diagnostics) text.append("\n").append(describe(diagnostic, "  "));
    return text;
}

ValidationReport GraphValidator::validate(const CompiledGraph& graph) {
    ValidationReport report{graph.diagnostics};
    if (graph.has_errors()) return report;
    const NodeSet reached = reachable(graph, false);
    find_unreachable_nodes(graph, reached, report.diagnostics);
    find_dead_barriers(graph, reached, reachable(graph, true), report.diagnostics);
    return report;
}

}  // namespace brindlax::graph
