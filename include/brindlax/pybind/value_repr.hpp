#pragma once

// The repr of the module's value classes: "Name(field=value, ...)", each value shown by its own
// repr, as Python's dataclasses show what they hold. A class names the properties to show, so
// that nothing secret (an API key, a header) is ever shown by accident.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace brindlax::pybind {

namespace py = pybind11;

// The name of the value's Python type, as its __name__ gives it: "dict", "Checkpoint". Call with
// the GIL held.
std::string python_type_name(py::handle value);

// "Name(field=repr(value.field), ...)" of `value`, an instance of a bound class. Call with the
// GIL held.
std::string value_repr(py::handle value, const std::vector<std::string>& fields);

// "Name([element, ...])" of a bound list.
std::string list_repr(py::handle list);

// The __repr__ of a value class that shows the named properties:
//     cls.def("__repr__", repr_showing({"value", "evidence"}));
inline auto repr_showing(std::vector<std::string> fields) {
    return [fields = std::move(fields)](py::handle self) { return value_repr(self, fields); };
}

}  // namespace brindlax::pybind
