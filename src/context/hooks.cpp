#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_hooks(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
