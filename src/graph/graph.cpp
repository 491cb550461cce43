// The graph unit. Its registrations come in a fixed order: a class is registered before any
// later registration names it as a base class, an argument type or a default.

#include "brindlax/pybind/future_bridge.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {

void init_graph(py::module_& module) {
    // The node-error translator comes first; the classes follow in their fixed order.
    register_node_execution_error_translator();
    bind_export_schema(module);
    bind_future_setters(module);
    bind_run_settings(module);
    bind_usage_records(module);
    bind_run_configuration(module);
    bind_tool_gate_records(module);
    bind_run_results(module);
    bind_checkpoint_records(module);
    bind_checkpoint_stores(module);
    bind_turn_refusals(module);
    bind_tool_execution_policies(module);
    bind_graph_engine(module);
    bind_registries(module);
}

}  // namespace brindlax::pybind
