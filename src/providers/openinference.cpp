#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_openinference(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
