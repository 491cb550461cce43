#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

void init_mcp(py::module_& module) {
    module.def_submodule(
        "mcp",
        "MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its "
        "catalogue, and hand the tools straight to a graph node.");
}

}  // namespace brindlax::pybind
