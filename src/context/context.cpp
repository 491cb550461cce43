#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_context(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
