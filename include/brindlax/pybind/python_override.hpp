#pragma once

// Finding the Python method that overrides a bound virtual, looked up on the instance at every
// call. pybind11's own lookup remembers, per class, that a class does not override a method, so
// a method added to the class or the instance later would never be seen. Call with the GIL held.

#include <pybind11/pybind11.h>

#include <string_view>

namespace brindlax::pybind {

namespace py = pybind11;

// Whether the innermost running Python function is called `name` and was called on `self`: a
// Python override that calls the bound method of its base (super().name(...)) must reach the
// base, not itself again.
inline bool inside_own_override(py::handle self, std::string_view name) {
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame == nullptr) return false;
    const auto code =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const auto* code_object = reinterpret_cast<PyCodeObject*>(code.ptr());
    if (code_object->co_argcount == 0 ||
        py::str(code_object->co_name).cast<std::string_view>() != name) {
        return false;
    }
    const auto locals = py::reinterpret_steal<py::object>(PyFrame_GetLocals(frame));
    if (!locals || !PyDict_Check(locals.ptr())) return false;
    const py::tuple parameter_names = code.attr("co_varnames");
    PyObject* caller_self = PyDict_GetItemWithError(locals.ptr(), parameter_names[0].ptr());
    if (caller_self == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return caller_self == self.ptr();
}

// The Python object that owns `native` (an object of bound class Base, or of a Python
// subclass); empty when none does any more.
template <class Base>
py::handle python_owner(const Base* native) {
    return py::detail::get_object_handle(native, py::detail::get_type_info(typeid(Base)));
}

// The method `name` of the Python object that owns `native` (an object of bound class Base, or
// of a Python subclass), or an empty object when there is none to call: no Python object owns
// `native` any more, the attribute is missing or is a method the extension bound, or the call
// comes from inside that same method on that same object.
template <class Base>
py::object python_override(const Base* native, const char* name) {
    const py::handle self = python_owner(native);
    if (!self) return {};
    py::object method = py::getattr(self, name, py::none());
    if (method.is_none()) return {};
    if (PyCallable_Check(method.ptr()) && py::function(method).is_cpp_function()) return {};
    if (inside_own_override(self, name)) return {};
    return method;
}

}  // namespace brindlax::pybind
