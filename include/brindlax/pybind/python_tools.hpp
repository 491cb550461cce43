#pragma once

// How tools given from Python become engine tools.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "brindlax/tool.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// One engine tool per element of `tools` (None gives none), in order. A native `Tool` becomes
// a tool that shares it, so the engine keeps it alive for as long as it keeps the tool. Other
// objects (tools written in Python) are refused for now with TypeError. A non-iterable raises
// Python's TypeError. Call with the GIL held.
std::vector<std::unique_ptr<Tool>> wrap_python_tools(py::handle tools);

}  // namespace brindlax::pybind
