#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {

std::string wrong_return_text(py::handle returned, const char* returner, const char* expected) {
    const std::string type = py::str(py::type::handle_of(returned).attr("__name__"));
    return std::string(returner) + " returned " + type + ": " + returner + " must return " +
           expected;
}

}  // namespace brindlax::pybind
