/*
 * Builds the error texts for a Python value of the wrong kind: each starts with the value's Python
 * type, then gives a reason, which the two other functions phrase from who returned or what was
 * given and what was expected.
 */
#include "brindlax/pybind/returned_values.hpp"

#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {

std::string cast_failure_text(py::handle value, const std::string& reason) {
    return "Unable to cast Python instance of type " +
           std::string(py::str(py::type::handle_of(value))) + ": " + reason;
}

// With returner "execute" and expected "a ChatTool", the reason reads "execute returned <type
// name>; it must return a ChatTool".
std::string wrong_return_text(py::handle returned, const char* returner, const char* expected) {
    return cast_failure_text(returned, std::string(returner) + " returned " +
                                           python_type_name(returned) + "; it must return " +
                                           expected);
}

std::string wrong_value_text(py::handle given, const char* what, const char* expected) {
    return cast_failure_text(
        given, std::string(what) + " is " + python_type_name(given) + "; it must be " + expected);
}

}  // namespace brindlax::pybind
