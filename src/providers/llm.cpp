// The native provider message model: its enumerations, the twelve part classes and messages.

#include "brindlax/pybind/init.hpp"
#include "llm_registrations.hpp"

namespace brindlax::pybind {

void init_llm(py::module_& module) {
    bind_model_enums(module);
    bind_parts(module);
    bind_image(module);
    bind_messages(module);
}

}  // namespace brindlax::pybind
