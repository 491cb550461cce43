#pragma once

// Checks a compiled graph as a whole and reports everything found, so a caller sees all of it
// up front instead of one exception from GraphEngine::compile.
//
// The report holds the compiler's findings (E3..E9, E11; errors), then the graph-wide
// analyses (E10; warnings):
//   - an unreachable node: no edge path from START_NODE leads to it;
//   - a dead barrier: one of its sources can run only after the barrier itself has fired.
// Both are warnings because a node can also be reached at run time by a Send or a Command's
// goto, which no edge shows. The analyses run only on a graph without errors: an edge dropped
// for an error would make its target look unreachable. docs/graph-format.md lists the codes.

#include <functional>
#include <string>
#include <vector>

#include "brindlax/graph/diagnostic.hpp"
#include "brindlax/graph/graph_compiler.hpp"

namespace brindlax::graph {

struct ValidationReport {
    std::vector<Diagnostic> diagnostics;  // compiler findings first, in definition order

    // Errors make GraphEngine::compile throw; warnings do not.
    bool has_errors() const;
    std::vector<std::reference_wrapper<const Diagnostic>> errors() const;
    std::vector<std::reference_wrapper<const Diagnostic>> warnings() const;
    // "The graph definition is clean." or a count line ("2 errors, 1 warning:") followed by
    // one describe() entry per diagnostic, in report order.
    std::string summary() const;
};

class GraphValidator {
  public:
    static ValidationReport validate(const CompiledGraph& graph);
};

}  // namespace brindlax::graph
