#pragma once

// The registration steps of init_store, in the files beside this one.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// StoreItem, Store, InMemoryStore.
void bind_long_term_store(py::module_& module);

// Diagnostic, ValidationReport, validate, upgrade_topology.
void bind_graph_validation(py::module_& module);

}  // namespace brindlax::pybind
