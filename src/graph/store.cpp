// The store unit: long-term memory and, registered around it, graph validation. Its order:
// TOPOLOGY_SCHEMA_VERSION, the store classes, then Diagnostic, ValidationReport, validate and
// upgrade_topology.

#include "brindlax/graph/graph_compiler.hpp"
#include "store_registrations.hpp"

namespace brindlax::pybind {

void init_store(py::module_& module) {
    module.attr("TOPOLOGY_SCHEMA_VERSION") = graph::TOPOLOGY_SCHEMA_VERSION;
    bind_long_term_store(module);
    bind_graph_validation(module);
}

}  // namespace brindlax::pybind
