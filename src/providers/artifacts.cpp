#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_artifacts(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
