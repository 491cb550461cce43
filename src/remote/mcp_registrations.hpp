#pragma once

// The registration steps of init_mcp that live beside it.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// MCPClientConfig, then the result records: InitializeResult, ToolDefinition, ListToolsPage and
// CallToolResult.
void bind_mcp_records(py::module_& mcp);

}  // namespace brindlax::pybind
