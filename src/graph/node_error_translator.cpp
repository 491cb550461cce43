// The translator of the engine's node execution error: a node that failed for good surfaces as
// the Python form of its own exception, told which node failed and after how many attempts.

#include <pybind11/pybind11.h>

#include <exception>

#include "brindlax/graph/errors.hpp"
#include "brindlax/pybind/exception_cause.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

enum class Presence { Absent, Present, Unknown };

// Whether `object` has the attribute; Unknown (with the error cleared) when asking fails.
Presence attribute_presence(py::handle object, const char* name) {
    PyObject* value = PyObject_GetAttrString(object.ptr(), name);
    if (value) {
        Py_DECREF(value);
        return Presence::Present;
    }
    const bool absent = PyErr_ExceptionMatches(PyExc_AttributeError);
    PyErr_Clear();
    return absent ? Presence::Absent : Presence::Unknown;
}

// Sets `name`, or `fallback` when the exception already has `name` (or may have it), without
// ever replacing an attribute that exists. Goes around a __setattr__ of the exception's class,
// and swallows every failure: the exception is raised without the attribute then.
void set_attribute_or_fallback(py::handle exception, const char* name, const char* fallback,
                               py::handle value) {
    const char* target = attribute_presence(exception, name) == Presence::Absent ? name : fallback;
    if (attribute_presence(exception, target) != Presence::Absent) return;
    py::str target_name(target);
    if (PyObject_GenericSetAttr(exception.ptr(), target_name.ptr(), value.ptr()) != 0)
        PyErr_Clear();
}

// The node's exception, or, when the error carries none, a RuntimeError with the error's text.
py::object python_exception_of(const graph::NodeExecutionError& error) {
    py::object exception = exception_cause_to_python(error.cause());
    if (!exception.is_none()) return exception;
    return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(error.what());
}

void raise_node_error(const graph::NodeExecutionError& error) {
    try {
        py::object exception = python_exception_of(error);
        set_attribute_or_fallback(exception, "node_name", "_brindlax_node_name",
                                  py::cast(error.node_name()));  // strict UTF-8
        set_attribute_or_fallback(exception, "attempts", "_brindlax_attempts",
                                  py::int_(error.attempts()));
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    } catch (py::error_already_set& conversion_error) {
        conversion_error.restore();
    }
}

void translate_node_execution_error(std::exception_ptr pending) {
    if (!pending) return;
    try {
        std::rethrow_exception(pending);
    } catch (const graph::NodeExecutionError& error) {
        raise_node_error(error);
    }
    // Any other exception has left this function for the next translator.
}

}  // namespace

void register_node_execution_error_translator() {
    py::register_exception_translator(&translate_node_execution_error);
}

}  // namespace brindlax::pybind
