#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_store(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
