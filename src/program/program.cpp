#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_program(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
