#pragma once

// GIL-safe holders: shared ownership of Python objects that engine objects keep.
//
// Copies may be made, passed into the engine and dropped on any thread without the GIL; the
// last release enters Python (python_entry.hpp) to drop the Python references. Once Python has
// begun to exit, the last release leaves the references alone instead: touching Python then
// could hang or kill the releasing thread.

#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <utility>

#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// Holds a cell of type T whose destruction drops Python references (a py::object, or a record
// of several, which C++ destroys in reverse order of its fields). Call with the GIL held.
template <class T>
std::shared_ptr<T> own_python(T value) {
    // If the control block cannot be allocated, shared_ptr runs the deleter at once: the
    // references are still dropped under the GIL.
    return std::shared_ptr<T>(new T(std::move(value)), [](T* cell) {
        PythonEntry entry(std::nothrow);
        if (entry.entered()) delete cell;  // else left alone on purpose, see above
    });
}

// Shared ownership of one Python object.
inline std::shared_ptr<py::object> hold_py(py::object object) {
    return own_python(std::move(object));
}

// The engine object behind `object` (a bound class T, or a Python subclass of it), owned
// through `object` itself. A subclass's overrides live in the Python object; an engine that
// keeps only the C++ part would find them gone once Python dropped its own references (say,
// a store replaced while a run still uses it). Anything else fails as given_as says, with
// `what` and `expected`. Call with the GIL held.
template <class T>
std::shared_ptr<T> engine_part_of(const py::object& object, const char* what,
                                  const char* expected) {
    T* native = given_as<T*>(object, what, expected);
    return std::shared_ptr<T>(hold_py(object), native);
}

// The same for an argument pybind11 has converted already: owned through the Python object that
// stands for it. An empty pointer stays empty. Call with the GIL held.
template <class T>
std::shared_ptr<T> engine_part_of(const std::shared_ptr<T>& native) {
    if (!native) return nullptr;
    return std::shared_ptr<T>(hold_py(py::cast(native)), native.get());
}

}  // namespace brindlax::pybind
