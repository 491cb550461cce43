// The context unit: governed-context records, canonical objects, context stores, dispatch receipt
// stores, and the governed turns made with them. Its registrations come in a fixed order: a class
// is registered before any later registration names it as a base class, an argument type or a
// default.

#include "context_registrations.hpp"

namespace brindlax::pybind {

void init_context(py::module_& module) {
    bind_context_enums(module);
    bind_history_records_and_artifacts(module);
    bind_epochs_and_assembly_receipts(module);
    bind_context_stores(module);
    bind_transform_receipts(module);
    bind_context_budget_blocked(module);
    bind_turn_assembler(module);
    bind_dispatch_receipts(module);
    bind_dispatch_receipt_stores(module);
    bind_controlled_provider(module);
    bind_runtime_interposition(module);
}

}  // namespace brindlax::pybind
