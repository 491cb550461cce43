#pragma once

// The `metadata` argument of the run methods, as the engine record they pass on.

#include <pybind11/pybind11.h>

#include "brindlax/graph/run_config.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// A copy of a RunMetadata object (or of an instance of a Python subclass): the same deadline,
// the three strings and the same budget token. Any other object raises pybind11's cast error
// (RuntimeError "Unable to cast Python instance of type ..."). Callers handle None themselves.
// Call with the GIL held.
graph::RunMetadata run_metadata_from_python(py::handle metadata);

}  // namespace brindlax::pybind
