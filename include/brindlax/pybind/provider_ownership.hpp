#pragma once

// How an engine object keeps a Python Provider beyond the current call.
//
// A Python subclass of Provider lives in two halves: the native provider (a trampoline whose
// overrides are looked up on the Python object) and the Python object itself. The engine's
// pointer must keep both alive, or the overrides vanish while the engine still calls them.

#include <pybind11/pybind11.h>

#include <memory>

#include "brindlax/provider.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// None gives an empty pointer. A Provider (native or Python) gives a pointer to its native
// provider that also owns a strong reference to the Python object; the last copy, dropped on any
// thread, releases both under the GIL. Another object raises pybind11's cast error
// (RuntimeError). Call with the GIL held.
std::shared_ptr<Provider> own_python_provider(py::object provider);

}  // namespace brindlax::pybind
