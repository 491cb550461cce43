#pragma once

// The bridge between Python values and the wire library's shared, immutable JSON documents.
//
// Python -> document: python_to_json, compact text, then qarn::json::parse under the wire
// limits (1 MiB of text, 64 levels of nesting). Document -> Python: the document's text through
// Python's json.loads, a new object on every read. An empty pointer and None stand for an absent
// field. Both directions run with the GIL held.

#include <pybind11/pybind11.h>

#include "qarn/content_parts.hpp"
#include "qarn/json.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

inline constexpr qarn::json::Limits kSdkJsonLimits = qarn::json::kWireLimits;

// Parses a Python value into a new document; None gives an empty pointer. A value the parser
// refuses, or one nested too deep to convert at all, raises ValueError(refusal_message); any
// other Python error raised while converting the value propagates unchanged.
qarn::SharedDocument python_to_wire_document(py::handle value, const char* refusal_message);

// The bridge of the native message model: refusals raise "Invalid or oversized SDK JSON data".
qarn::SharedDocument python_to_sdk_json(py::handle value);

py::object sdk_json_to_python(const qarn::SharedDocument& document);

// Binds a document member as a read-write property of Python values.
template <class Class, class Record>
void def_sdk_json_member(Class& cls, const char* name, qarn::SharedDocument Record::*member) {
    cls.def_property(
        name, [member](const Record& record) { return sdk_json_to_python(record.*member); },
        [member](Record& record, const py::object& value) {
            record.*member = python_to_sdk_json(value);
        });
}

// Binds a document member that only the engine sets as a read-only property.
template <class Class, class Record>
void def_sdk_json_readonly(Class& cls, const char* name, qarn::SharedDocument Record::*member) {
    cls.def_property_readonly(
        name, [member](const Record& record) { return sdk_json_to_python(record.*member); });
}

}  // namespace brindlax::pybind
