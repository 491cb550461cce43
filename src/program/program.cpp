// The program unit: program sources, bundles, versions and activations, the registry of
// executables programs may use, the program compiler, run budgets and results, and the local
// program host that admits, activates and runs programs. Its
// registrations come in a fixed order: a class is registered before any later signature or default
// names it.

#include "registrations.hpp"

namespace brindlax::pybind {

void init_program(py::module_& module) {
    bind_authoring_manifest(module);
    bind_source_enums(module);
    bind_terminal_status(module);
    bind_budget_and_usage(module);
    bind_program_source(module);
    bind_registry_builder(module);
    bind_program_bundle(module);
    bind_program_compiler(module);
    bind_program_version(module);
    bind_failure_and_checkpoint(module);
    bind_pending_records(module);
    bind_interrupt_and_result(module);
    bind_program_handle(module);
    bind_activation(module);
    bind_local_program_host(module);
}

}  // namespace brindlax::pybind
