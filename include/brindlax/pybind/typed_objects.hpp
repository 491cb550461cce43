#pragma once

// Python objects that a binding hands back as they are (py::object), typed: the signature
// pybind11 writes, and so the type stubs made from the module, name what they hold rather than
// "object".

#include <pybind11/pybind11.h>

#include <utility>

namespace brindlax::pybind {

namespace py = pybind11;

// An instance of the bound class T, made by the binding itself (to set attributes on it, say).
template <class T>
class InstanceOf : public py::object {
  public:
    using py::object::object;
    explicit InstanceOf(py::object instance) : py::object(std::move(instance)) {}
};

// An asyncio.Future whose result is a T.
template <class T>
class FutureOf : public py::object {
  public:
    using py::object::object;
    explicit FutureOf(py::object future) : py::object(std::move(future)) {}
};

// A JSON value as json_to_python gives it: brindlax_engine.JSON.
class JsonValue : public py::object {
  public:
    using py::object::object;
    explicit JsonValue(py::object value) : py::object(std::move(value)) {}
};

}  // namespace brindlax::pybind

namespace pybind11::detail {

template <class T>
struct handle_type_name<brindlax::pybind::InstanceOf<T>> {
    static constexpr auto name = make_caster<T>::name;
};

template <class T>
struct handle_type_name<brindlax::pybind::FutureOf<T>> {
    static constexpr auto name =
        const_name("asyncio.Future[") + make_caster<T>::name + const_name("]");
};

template <>
struct handle_type_name<brindlax::pybind::JsonValue> {
    static constexpr auto name = const_name("brindlax_engine.json_value.JSON");
};

}  // namespace pybind11::detail
