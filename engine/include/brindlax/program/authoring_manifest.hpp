#pragma once

// The JavaScript authoring vocabulary: what the program compiler installs in the sandbox where a
// program runs (the `program`, `command`, `START` and `END` globals, the graph builder's methods
// and the program commands), and what the sandbox leaves out. docs/programs.md is the user's
// account with complete examples.

#include "brindlax/json.hpp"

namespace brindlax::program {

// The vocabulary as a JSON document: {"schema_version", "engine", "language", "globals",
// "graph_builder", "commands"}. The same document every call.
json javascript_authoring_capability_manifest();

}  // namespace brindlax::program
