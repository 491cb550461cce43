#pragma once

// Conversion between Python values and the engine's JSON value. Both run with the GIL held.
//
//   None <-> null, bool <-> boolean, int <-> integer (beyond 64 bits: a float), float <-> float,
//   str <-> string, dict <-> object (keys by str(key)), list/tuple -> array -> list;
//   any other Python object becomes the string str(obj).
//
// A value nested deeper than kMaxJsonDepth raises RecursionError and a container that contains
// itself raises ValueError, so no input can exhaust the native stack.

#include <pybind11/pybind11.h>

#include "brindlax/json.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

inline constexpr int kMaxJsonDepth = 1000;

json python_to_json(py::handle object);
py::object json_to_python(const json& value);

}  // namespace brindlax::pybind
