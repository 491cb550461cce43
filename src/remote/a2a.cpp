#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_a2a(py::module_& module) {
    module.def_submodule("a2a", "Native A2A JSON-RPC discovery, tasks and streaming over HTTP.");
}

}  // namespace brindlax::pybind
