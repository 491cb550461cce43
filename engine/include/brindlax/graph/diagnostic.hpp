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
};

}  // namespace brindlax::graph
