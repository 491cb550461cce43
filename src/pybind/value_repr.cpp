#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {
namespace {

std::string type_name(py::handle value) {
    return py::type::handle_of(value).attr("__name__").cast<std::string>();
}

}  // namespace

std::string value_repr(py::handle value, const std::vector<std::string>& fields) {
    std::string text = type_name(value) + "(";
    const char* separator = "";
    for (const auto& field : fields) {
        text += separator + field + "=" + py::repr(value.attr(field.c_str())).cast<std::string>();
        separator = ", ";
    }
    return text + ")";
}

std::string list_repr(py::handle list) {
    return type_name(list) + "(" +
           py::repr(py::list(py::reinterpret_borrow<py::object>(list))).cast<std::string>() + ")";
}

}  // namespace brindlax::pybind
