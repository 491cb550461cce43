// portable_message and project_message: the chat message <-> native message conversions of the
// engine, as module functions. Refusals are std::invalid_argument, so Python sees ValueError.

#include "brindlax/message_projection.hpp"

#include "llm_registrations.hpp"

namespace brindlax::pybind {

void bind_message_projection(py::module_& module) {
    module.def("portable_message", &brindlax::portable_message, py::arg("message"));
    module.def("project_message", &brindlax::project_message, py::arg("message"));
}

}  // namespace brindlax::pybind
