// The core value-type unit. Its registrations come in a fixed order: a class is registered
// before any later registration names it as a base class or uses its values as defaults.

#include "brindlax/pybind/init.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {

void init_types(py::module_& module) {
    init_llm(module);
    init_llm_options(module);
    register_provider_descriptors(module);
    register_provider_runtime_options(module);
}

}  // namespace brindlax::pybind
