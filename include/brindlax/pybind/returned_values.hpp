#pragma once

// What Python code the engine calls (a tool's method, a node's get_name, a route condition, a
// tool gate) returned, taken as the engine needs it. A value of another type fails with
// pybind11's cast error, as before, but its text is in Python's terms: what returned which type,
// and what it must return instead, never a C++ type name (the text may reach a model as a tool's
// answer).

#include <pybind11/pybind11.h>

#include <string>

namespace brindlax::pybind {

namespace py = pybind11;

// "<returner> returned <type of returned>: <returner> must return <expected>". Call with the GIL
// held.
std::string wrong_return_text(py::handle returned, const char* returner, const char* expected);

// `returned` as a T; else the cast error above. Call with the GIL held.
template <class T>
T returned_as(py::handle returned, const char* returner, const char* expected) {
    try {
        return returned.cast<T>();
    } catch (const py::cast_error&) {
        throw py::cast_error(wrong_return_text(returned, returner, expected));
    } catch (const py::reference_cast_error&) {  // None for a bound class, with no text at all
        throw py::cast_error(wrong_return_text(returned, returner, expected));
    }
}

}  // namespace brindlax::pybind
