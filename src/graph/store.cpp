// The store unit: long-term memory and, registered around it, graph validation. Its order:
// TOPOLOGY_SCHEMA_VERSION, the store classes, then Diagnostic, ValidationReport, validate and
// upgrade_topology.

#include "store_registrations.hpp"

namespace brindlax::pybind {

void init_store(py::module_& module) { bind_long_term_store(module); }

}  // namespace brindlax::pybind
