#include "brindlax/pybind/sdk_json.hpp"

#include <memory>
#include <string>

#include "brindlax/pybind/json_conversion.hpp"

namespace brindlax::pybind {
namespace {

// A value too deep for python_to_json to walk is far beyond the document's depth limit, so it is
// refused like any other document that nests too deep.
json to_engine_json(py::handle value, const char* refusal_message) {
    try {
        return python_to_json(value);
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_RecursionError)) throw;
        throw py::value_error(refusal_message);
    }
}

}  // namespace

qarn::SharedDocument python_to_wire_document(py::handle value, const char* refusal_message) {
    if (value.is_none()) return nullptr;
    const json engine_value = to_engine_json(value, refusal_message);
    try {
        return std::make_shared<const qarn::json::Document>(
            qarn::json::parse(engine_value.dump(), kSdkJsonLimits));
    } catch (const qarn::json::ParseError&) {
        throw py::value_error(refusal_message);
    }
}

qarn::SharedDocument python_to_sdk_json(py::handle value) {
    return python_to_wire_document(value, "Invalid or oversized SDK JSON data");
}

py::object sdk_json_to_python(const qarn::SharedDocument& document) {
    if (!document) return py::none();
    const std::string text = document->root().dump();
    return py::module_::import("json").attr("loads")(text);
}

}  // namespace brindlax::pybind
