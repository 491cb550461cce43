/*
 * Turns the JSON the sandbox returns into a ProgramDeclaration: its graphs, each with its
 * channels, nodes and edges, and then its entries. Every item keeps the script position parsed
 * from its "at" text. Each object is read through its own FieldReader, and finish() is called only
 * after every field it expects has been taken.
 */
#include "program_declaration.hpp"

#include "record_text.hpp"

namespace brindlax::program::detail {
namespace {

DeclaredItem read_item(FieldReader fields) {
    // Braced initializers evaluate left to right, so name, spec and at are read in that order.
    DeclaredItem item{fields.text("name"), fields.object("spec"),
                      script_position(fields.text("at"))};
    fields.finish();
    return item;
}

DeclaredGraph read_graph(FieldReader fields) {
    // The three empty members are the channels, nodes and edges, which the loops below fill in
    // declared order.
    DeclaredGraph graph{fields.text("name"),
                        fields.object("options"),
                        script_position(fields.text("at")),
                        {},
                        {},
                        {}};
    for (const json& channel : fields.array("channels")) {
        graph.channels.push_back(read_item(FieldReader(channel, "declared channel")));
    }
    for (const json& node : fields.array("nodes")) {
        graph.nodes.push_back(read_item(FieldReader(node, "declared node")));
    }
    for (const json& edge : fields.array("edges")) {
        FieldReader edge_fields(edge, "declared edge");
        // An edge has no name of its own; it keeps the whole "edge" object with its position.
        graph.edges.push_back(
            {edge_fields.object("edge"), script_position(edge_fields.text("at"))});
        edge_fields.finish();
    }
    fields.finish();
    return graph;
}

}  // namespace

ProgramDeclaration read_declaration(const json& declared) {
    FieldReader fields(declared, "the program's declaration");
    ProgramDeclaration declaration;
    for (const json& graph : fields.array("graphs")) {
        declaration.graphs.push_back(read_graph(FieldReader(graph, "declared graph")));
    }
    for (const json& entry : fields.array("entries")) {
        FieldReader entry_fields(entry, "declared entry");
        // The entry names its graph only by text; no lookup against the declared graphs happens
        // here.
        declaration.entries.push_back({entry_fields.text("graph"), entry_fields.object("options"),
                                       script_position(entry_fields.text("at"))});
        entry_fields.finish();
    }
    fields.finish();
    return declaration;
}

}  // namespace brindlax::program::detail
