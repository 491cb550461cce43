#pragma once

// Methods, properties and constructors of bound classes that CPython calls directly.
//
// pybind11 calls every bound function through one dispatcher: it builds a record of the call,
// converts each argument through its caster, keeps a per-thread list of temporaries alive, and
// converts the result. For the three calls a Python node makes on every step (`input.state`,
// `state.get(channel)`, `ChannelWrite(channel, value)`) that dispatch cost more than the work
// itself in a profile of a chain of Python nodes. These helpers put a plain CPython entry in
// front of such a binding, for the calls it is made for (a read-only property, which takes no
// arguments, is bound directly):
//
//     PyObject* get(PyObject* self, PyObject* const* args, Py_ssize_t count) {
//         if (count != 1 || !PyUnicode_Check(args[0])) return nullptr;  // pybind11's call
//         ...
//     }
//     cls.def("get", ...);                  // pybind11's binding: documentation and the rest
//     def_direct_method<&get>(cls, "get");  // then the direct entry in front of it
//
// A direct method or constructor that returns null (or false) without an error declines the
// call, which then goes to pybind11's binding of the same name as before: so a call with
// keywords, an argument to convert, or a wrong argument behaves, and fails, exactly as it did.
// One that returns null (or false) with a Python error set has failed, and raises that error.
// A C++ exception is translated to a Python one by pybind11's translators, as in its own
// dispatch. A method keeps the binding's documentation.
//
// It relies on pybind11's exception translation and on CPython's slots of heap types (the
// constructor replaces the class's tp_init); with instance_init.hpp, it is the only place that
// relies on pybind11's internals.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace brindlax::pybind {

namespace py = pybind11;

namespace direct_calls_detail {

// The documentation of `binding`, or an empty text.
inline std::string doc_of(const py::handle& binding) {
    const py::object doc = binding.attr("__doc__");
    return doc.is_none() ? std::string() : py::str(doc).cast<std::string>();
}

// binding(self, *args, **keywords) as a vectorcall with `self` put in front.
inline PyObject* call_binding(PyObject* binding, PyObject* self, PyObject* const* args,
                              Py_ssize_t count, PyObject* keyword_names) {
    const Py_ssize_t keywords = keyword_names ? PyTuple_GET_SIZE(keyword_names) : 0;
    std::vector<PyObject*> all{self};
    all.insert(all.end(), args, args + count + keywords);
    return PyObject_Vectorcall(binding, all.data(), static_cast<std::size_t>(1 + count),
                               keyword_names);
}

template <auto Method>
struct DirectMethod {
    static inline PyMethodDef definition{};
    static inline std::string doc;
    static inline PyObject* binding = nullptr;  // pybind11's, kept for the process

    static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t count_and_flags,
                          PyObject* keyword_names) {
        const Py_ssize_t count = PyVectorcall_NARGS(count_and_flags);
        if (!keyword_names) {
            try {
                if (PyObject* result = Method(self, args, count)) return result;
            } catch (...) {
                py::detail::try_translate_exceptions();
                return nullptr;
            }
            if (PyErr_Occurred()) return nullptr;  // failed rather than declined
        }
        return call_binding(binding, self, args, count, keyword_names);
    }
};

template <auto Get>
struct DirectProperty {
    static inline PyGetSetDef definition{};

    static PyObject* get(PyObject* self, void*) {
        try {
            return Get(self);
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    }
};

template <auto Init>
struct DirectInit {
    static inline PyTypeObject* type = nullptr;
    static inline initproc binding = nullptr;  // the class's own tp_init, which calls pybind11's

    static int init(PyObject* self, PyObject* args, PyObject* keywords) {
        if (Py_TYPE(self) == type && (!keywords || PyDict_GET_SIZE(keywords) == 0)) {
            try {
                if (Init(self, args)) return 0;
            } catch (...) {
                py::detail::try_translate_exceptions();
                return -1;
            }
            if (PyErr_Occurred()) return -1;  // failed rather than declined
        }
        return binding(self, args, keywords);
    }
};

}  // namespace direct_calls_detail

// Puts `Method` in front of the method `name` already bound on `cls`. It is called as
// Method(self, args, count) for calls without keywords, with `self` an instance of the class
// (or of a subclass), and returns a new reference, or null without an error to decline.
template <auto Method, class Class>
void def_direct_method(Class& cls, const char* name) {
    using Direct = direct_calls_detail::DirectMethod<Method>;
    const py::object binding = cls.attr("__dict__")[name];
    Direct::binding = binding.inc_ref().ptr();
    Direct::doc = direct_calls_detail::doc_of(binding);
    // CPython stores every C function as a PyCFunction; the flags say how to call it.
    const auto call = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Direct::call));
    Direct::definition = {name, call, METH_FASTCALL | METH_KEYWORDS, Direct::doc.c_str()};
    PyObject* method =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &Direct::definition);
    if (!method) throw py::error_already_set();
    cls.attr(name) = py::reinterpret_steal<py::object>(method);
}

// Binds `Get` as the read-only property `name` of `cls`, called as Get(self) with `self` an
// instance of the class (or of a subclass); it returns a new reference.
template <auto Get, class Class>
void def_direct_property(Class& cls, const char* name, const char* doc) {
    using Direct = direct_calls_detail::DirectProperty<Get>;
    Direct::definition = {name, &Direct::get, nullptr, doc, nullptr};
    PyObject* property =
        PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), &Direct::definition);
    if (!property) throw py::error_already_set();
    cls.attr(name) = py::reinterpret_steal<py::object>(property);
}

// Puts `Init` in front of the constructor bound on `cls` (after it is bound). It is called as
// Init(self, args) for calls of the class itself without keywords, and makes the instance's
// value and holder as pybind11's constructor does, or returns false without an error to
// decline. Subclasses written in Python keep the bound constructor.
template <auto Init, class Class>
void def_direct_init(Class& cls) {
    using Direct = direct_calls_detail::DirectInit<Init>;
    Direct::type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    Direct::binding = Direct::type->tp_init;
    Direct::type->tp_init = &Direct::init;
    PyType_Modified(Direct::type);
}

}  // namespace brindlax::pybind
