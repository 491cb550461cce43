#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_graph(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
