#pragma once

// What a program declared through the authoring vocabulary, read from the JSON the sandbox
// returns (authoring_prelude.hpp), with every item's position in the program's script.

#include <string>
#include <vector>

#include "brindlax/json.hpp"
#include "javascript_sandbox.hpp"

namespace brindlax::program::detail {

struct DeclaredItem {
    std::string name;
    json spec;
    ScriptPosition at;
};

struct DeclaredEdge {
    json edge;  // a graph-format edge
    ScriptPosition at;
};

struct DeclaredGraph {
    std::string name;
    json options;
    ScriptPosition at;
    std::vector<DeclaredItem> channels;
    std::vector<DeclaredItem> nodes;
    std::vector<DeclaredEdge> edges;
};

struct DeclaredEntry {
    std::string graph;
    json options;
    ScriptPosition at;
};

struct ProgramDeclaration {
    std::vector<DeclaredGraph> graphs;
    std::vector<DeclaredEntry> entries;
};

// Refuses (std::invalid_argument) JSON that the authoring vocabulary does not write, which only
// a program that tampered with the vocabulary's own objects can cause.
ProgramDeclaration read_declaration(const json& declared);

}  // namespace brindlax::program::detail
