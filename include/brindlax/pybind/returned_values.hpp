#pragma once

// What Python code the engine calls (a tool's method, a node's get_name, a route condition, a
// tool gate, a store's or a provider's method, a host resolver, a stream callback) returned,
// taken as the engine needs it. A value of another type fails with pybind11's cast error. Its
// text begins as pybind11's does, "Unable to cast Python instance of type <class 'dict'>", which
// callers match, and goes on in Python's terms: what returned which type, and what it must
// return instead. It never names a C++ type (the text may reach a model as a tool's answer). A
// value read from what Python code hands the engine is taken the same way, its text saying what
// was given.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace brindlax::pybind {

namespace py = pybind11;

// "Unable to cast Python instance of type <repr of the type of value>: <reason>", the text of
// every cast error the bindings make. Call with the GIL held.
std::string cast_failure_text(py::handle value, const std::string& reason);

// The cast failure "<returner> returned <type name>; it must return <expected>". Call with the
// GIL held.
std::string wrong_return_text(py::handle returned, const char* returner, const char* expected);

// The cast failure "<what> is <type name>; it must be <expected>". Call with the GIL held.
std::string wrong_value_text(py::handle given, const char* what, const char* expected);

// `value` as a T; else pybind11's cast error with the text wrong_text() makes. None for a bound
// class stays pybind11's reference-cast error, which a bound call reports as its
// incompatible-arguments TypeError; it carries the same text for whoever else catches it. Call
// with the GIL held.
template <class T, class WrongText>
T cast_or_explain(py::handle value, WrongText&& wrong_text) {
    try {
        return value.cast<T>();
    } catch (const py::cast_error&) {
        throw py::cast_error(wrong_text());
    } catch (const py::reference_cast_error&) {
        throw py::reference_cast_error(wrong_text());
    }
}

// `returned` as a T; else the cast error with wrong_return_text, None for a bound class
// included: the Python code that returned it is at fault, not the arguments of whatever bound
// call reached it. Call with the GIL held.
template <class T>
T returned_as(py::handle returned, const char* returner, const char* expected) {
    try {
        return cast_or_explain<T>(returned,
                                  [&] { return wrong_return_text(returned, returner, expected); });
    } catch (const py::reference_cast_error& failed) {
        throw py::cast_error(failed.what());
    }
}

// A value read from what Python code handed the engine (an argument, an attribute of one), as a
// T; else the cast error with wrong_value_text (None for a bound class: see cast_or_explain).
// Call with the GIL held.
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
