#pragma once

// The small steps both directions of the JSON conversion take with Python values: strs read as
// UTF-8 and made from it, new references checked, and the refusal of too deep a value. Used
// under the GIL.

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind::conversion {

[[noreturn]] inline void throw_too_deep() {
    PyErr_Format(PyExc_RecursionError, "value nests deeper than %d levels", kMaxJsonDepth);
    throw py::error_already_set();
}

// Strict UTF-8 of a str, kept by the str itself; none for an unencodable text (a lone
// surrogate).
inline std::optional<std::string_view> utf8_of(PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text))  // its characters are its UTF-8 bytes
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// As utf8_of; an unencodable text is a cast error.
inline std::string_view utf8_view(PyObject* text) {
    if (auto utf8 = utf8_of(text)) return *utf8;
    throw py::cast_error(
        cast_failure_text(text, "it is not encodable as UTF-8, so it cannot be converted to JSON"));
}

inline py::object str_of(PyObject* object) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(object));
    if (!text) throw py::error_already_set();
    return text;
}

inline py::object new_reference(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

inline py::object new_str(std::string_view text) {
    return new_reference(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// A str of text known to be ASCII: copied, not decoded.
inline py::object new_ascii_str(std::string_view text) {
    auto made = new_reference(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(made.ptr()), text.data(), text.size());
    return made;
}

}  // namespace brindlax::pybind::conversion
