#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>

#include "python_values.hpp"

namespace brindlax::pybind::conversion {

// The containers one conversion makes: plain ones, or the read-only ones of
// brindlax_engine.read_only (dict and list subclasses whose storage the C API fills directly).
struct Containers {
    PyObject* dict_type = nullptr;  // null: plain containers
    PyObject* list_type = nullptr;

    py::object new_dict(std::size_t size) const {
        if (dict_type) return new_reference(PyObject_CallNoArgs(dict_type));
        return new_reference(_PyDict_NewPresized(static_cast<Py_ssize_t>(size)));
    }
    py::object new_list(std::size_t size) const {
        if (!list_type) return new_reference(PyList_New(static_cast<Py_ssize_t>(size)));
        return new_reference(PyObject_CallNoArgs(list_type));
    }
    // Puts `item` at `index` of a list new_list() made, filled in order.
    void set_item(const py::object& list, std::size_t index, py::object item) const {
        if (!list_type) {
            PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(index), item.release().ptr());
        } else if (PyList_Append(list.ptr(), item.ptr()) != 0) {
            throw py::error_already_set();
        }
    }
};

// The read-only containers, looked up once for the process.
const Containers& read_only_containers();

}  // namespace brindlax::pybind::conversion
