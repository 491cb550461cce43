#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_llm(py::module_& /*module*/) {}

}  // namespace brindlax::pybind
