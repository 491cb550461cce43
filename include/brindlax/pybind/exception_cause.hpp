#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace brindlax::pybind {

namespace py = pybind11;

// The Python exception object the module would raise for a stored engine exception, or None
// for a null cause. A Python error that crossed the engine comes back as the very same object,
// with its traceback. Call with the GIL held; leaves no Python error set.
py::object exception_cause_to_python(const std::exception_ptr& cause);

// An engine error's text as a Python str. Errors may quote bytes from the wire: text that is
// not UTF-8 is replaced, so the error is never hidden behind a decoding error. GIL held.
py::str engine_error_text(const char* what);

}  // namespace brindlax::pybind
