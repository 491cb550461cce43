#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {

namespace {

std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__"));
}

}  // namespace

std::string wrong_return_text(py::handle returned, const char* returner, const char* expected) {
    return std::string(returner) + " returned " + type_name(returned) + ": " + returner +
           " must return " + expected;
}

std::string wrong_value_text(py::handle given, const char* what, const char* expected) {
    return std::string(what) + " is " + type_name(given) + ": " + what + " must be " + expected;
}

}  // namespace brindlax::pybind
