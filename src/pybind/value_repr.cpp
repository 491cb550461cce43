/*
 * Builds repr text for bound values that starts with the value's Python class name, followed by
 * chosen attributes or list elements in parentheses.
 */
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {

std::string python_type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

std::string value_repr(py::handle value, const std::vector<std::string>& fields) {
    std::string text = python_type_name(value) + "(";
    const char* separator = "";
    for (const auto& field : fields) {
        // Each field is read as a Python attribute and shown by its repr, giving text such as
        // `X(a=1, b='s')`.
        text += separator + field + "=" + py::repr(value.attr(field.c_str())).cast<std::string>();
        separator = ", ";
    }
    return text + ")";
}

std::string list_repr(py::handle list) {
    // Copies the object into a Python list so that the elements show in list form, for example
    // `Y([1, 2])`.
    return python_type_name(list) + "(" +
           py::repr(py::list(py::reinterpret_borrow<py::object>(list))).cast<std::string>() + ")";
}

}  // namespace brindlax::pybind
