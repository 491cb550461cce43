#pragma once

#include <string>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// One finding about a graph definition. The codes are listed in docs/graph-format.md.
struct Diagnostic {
    std::string code;      // "E3" .. "E11"
    std::string severity;  // "error" or "warning"
    std::string path;      // where in the definition, JSON-path-ish: "edges[2].to"
    std::string message;   // self-contained, for a human
    json witness;          // the offending value itself
    std::string hint;      // how to fix it, where one way is clear; often empty
};

// One finding as text: `indent` + "error E8 edges[2].to: <message>", then, when there is a
// hint, a second line `indent` + "  hint: <hint>". An empty path reads "(definition)".
inline std::string describe(const Diagnostic& diagnostic, const std::string& indent = "") {
    std::string text = indent + diagnostic.severity + " " + diagnostic.code + " " +
                       (diagnostic.path.empty() ? "(definition)" : diagnostic.path) + ": " +
                       diagnostic.message;
    if (!diagnostic.hint.empty())
        text.append("\n").append(indent).append("  hint: ").append(diagnostic.hint);
    return text;
}

}  // namespace brindlax::graph
