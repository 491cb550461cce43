#pragma once

// What Python code the engine calls (a tool's method, a node's get_name, a route condition, a
// tool gate, a store's or a provider's method, a host resolver, a stream callback) returned,
// taken as the engine needs it. A value of another type fails with pybind11's cast error, as
// before, but its text is in Python's terms: what returned which type, and what it must return
// instead, never a C++ type name (the text may reach a model as a tool's answer). A value read
// from what Python code hands the engine is taken the same way, its text saying what was given.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace brindlax::pybind {

namespace py = pybind11;

// "<returner> returned <type of returned>: <returner> must return <expected>". Call with the GIL
// held.
std::string wrong_return_text(py::handle returned, const char* returner, const char* expected);

// "<what> is <type of given>: <what> must be <expected>". Call with the GIL held.
std::string wrong_value_text(py::handle given, const char* what, const char* expected);

// `value` as a T; else pybind11's cast error with the text wrong_text() makes. Call with the GIL
// held.
template <class T, class WrongText>
T cast_or_explain(py::handle value, WrongText&& wrong_text) {
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        throw py::cast_error(wrong_text());
    }
}

// `returned` as a T; else the cast error with wrong_return_text. Call with the GIL held.
template <class T>
T returned_as(py::handle returned, const char* returner, const char* expected) {
    const auto wrong_text = [&] { return wrong_return_text(returned, returner, expected); };
    try {
        return cast_or_explain<T>(returned, wrong_text);
    } catch (const py::reference_cast_error&) {  // None for a bound class, with no text at all
        throw py::cast_error(wrong_text());
    }
}

// A value read from what Python code handed the engine (an argument, an attribute of one), as a
// T; else the cast error with wrong_value_text. None for a bound class still fails as pybind11
// has it (in a bound function, its incompatible-arguments TypeError). Call with the GIL held.
template <class T>
T given_as(py::handle given, const char* what, const char* expected) {
    return cast_or_explain<T>(given, [&] { return wrong_value_text(given, what, expected); });
}

// What the Python override of the virtual `name` of `native` returns for `args`, as a T (see
// returned_as; the override is the returner); without an override, what `fallback()` returns.
// Call with the GIL held.
template <class T, class Base, class Fallback, class... Args>
T override_returned_as(const Base* native, const char* name, const char* expected,
                       Fallback&& fallback, Args&&... args) {
    const py::function override = py::get_override(native, name);
    if (!override) return fallback();
    return returned_as<T>(override(std::forward<Args>(args)...), name, expected);
}

// The same for the pure virtual `name` of a bound class `base_name`, which fails as pybind11's
// PYBIND11_OVERRIDE_PURE does without an override. Call with the GIL held.
template <class T, class Base, class... Args>
T pure_override_returned_as(const Base* native, const char* base_name, const char* name,
                            const char* expected, Args&&... args) {
    const auto no_override = [&]() -> T {
        py::pybind11_fail(std::string("Tried to call pure virtual function \"") + base_name +
                          "::" + name + "\"");
    };
    return override_returned_as<T>(native, name, expected, no_override,
                                   std::forward<Args>(args)...);
}

}  // namespace brindlax::pybind
