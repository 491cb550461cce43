#pragma once

// What Python code the engine calls (a tool's method, a node's get_name, a route condition, a
// tool gate, a store's or a provider's method, a host resolver, a stream callback) returned,
// taken as the engine needs it. A value of another type fails with pybind11's cast error, as
// before, but its text is in Python's terms: what returned which type, and what it must return
// instead, never a C++ type name (the text may reach a model as a tool's answer).

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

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

// What the Python override of the pure virtual `name` of `native` (a bound class `base_name`)
// returns for `args`, as a T (see returned_as; the override is the returner). The override is
// found as pybind11's PYBIND11_OVERRIDE_PURE finds it, which fails the same way without one.
// Call with the GIL held.
template <class T, class Base, class... Args>
T pure_override_returned_as(const Base* native, const char* base_name, const char* name,
                            const char* expected, Args&&... args) {
    const py::function override = py::get_override(native, name);
    if (!override) {
        py::pybind11_fail(std::string("Tried to call pure virtual function \"") + base_name +
                          "::" + name + "\"");
    }
    return returned_as<T>(override(std::forward<Args>(args)...), name, expected);
}

}  // namespace brindlax::pybind
