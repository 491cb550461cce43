#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace brindlax::pybind {

namespace py = pybind11;

// The Python exception object the module would raise for a stored engine exception, or None
// for a null cause. A Python error that crossed the engine comes back as the very same object,
// with its traceback. Call with the GIL held; leaves no Python error set.
py::object exception_cause_to_python(const std::exception_ptr& cause);

}  // namespace brindlax::pybind
