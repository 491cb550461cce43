// The core value-type unit. Its registrations come in a fixed order: a class is registered
// before any later registration names it as a base class or uses its values as defaults.

#include "registrations.hpp"

namespace brindlax::pybind {

void init_types(py::module_& module) {
    bind_chat_values(module);
    init_llm(module);
    bind_provider_exceptions(module);
    bind_provider_control_values(module);
    init_llm_options(module);
    bind_provider_controls(module);
    bind_provider_observer_limits_and_retry(module);
    bind_provider_requests(module);
    bind_provider_interface(module);
    bind_tool(module);
    bind_provider_descriptors(module);
    bind_provider_runtime_options(module);
    bind_schema_provider(module);
}

}  // namespace brindlax::pybind
