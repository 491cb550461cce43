#pragma once

// A function bound before a class it takes or returns is registered shows that class by its C++
// name in its signature ("brindlax::graph::GraphRegistry"): the registration order is fixed, so
// the text is mended once every unit has registered.

#include <pybind11/pybind11.h>

namespace brindlax::pybind {

namespace py = pybind11;

// Rewrites, in the signatures and docstrings of the module's functions and of its classes'
// methods and properties (its submodules' too), the C++ names of registered classes to their
// Python names.
void name_python_classes_in_signatures(py::module_& module);

}  // namespace brindlax::pybind
