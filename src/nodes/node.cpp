#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_node(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
