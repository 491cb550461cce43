#pragma once

// Making and reading instances of a bound class without pybind11's lookups by name.
//
// pybind11 makes every instance through its class record's init_instance, which first looks the
// class up again by the C++ type's name, and it casts a C++ value to Python only after looking
// for a Python object that already wraps the value's address. For the objects a node step makes
// (its views, the writes it returns) those lookups were a large part of the step in a profile of
// a chain of Python nodes. This header keeps each class record from the first call instead.
//
// It relies on pybind11's instance layout (pybind11 2.13.6, pinned in pyproject.toml): a class
// without bases or a trampoline holds one value and one holder in its instance. Together with
// direct_calls.hpp, it is the only place that does.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace brindlax::pybind {

namespace py = pybind11;

// pybind11's record of the bound class Class, found once.
template <class Class>
const py::detail::type_info* bound_record() {
    static const py::detail::type_info* const record =
        py::detail::get_type_info(typeid(Class), /*throw_if_missing=*/true);
    return record;
}

// The init_instance of init_instances_without_lookup.
template <class Class, class Holder>
void init_instance_of_record(py::detail::instance* instance, const void* holder) {
    py::detail::value_and_holder value = instance->get_value_and_holder(bound_record<Class>());
    if (!value.instance_registered()) {
        py::detail::register_instance(instance, value.value_ptr(), value.type);
        value.set_instance_registered();
    }
    if (holder) {  // an existing holder: copied when it can be, else moved
        const auto* given = static_cast<const Holder*>(holder);
        if constexpr (std::is_copy_constructible_v<Holder>) {
            new (std::addressof(value.holder<Holder>())) Holder(*given);
        } else {
            new (std::addressof(value.holder<Holder>()))
                Holder(std::move(*const_cast<Holder*>(given)));
        }
        value.set_holder_constructed();
    } else if (instance->owned) {
        new (std::addressof(value.holder<Holder>())) Holder(value.value_ptr<Class>());
        value.set_holder_constructed();
    }
}

// Call right after binding `cls`, a class of no bases or trampoline (the options name at most
// its holder) that does not share itself from a std::enable_shared_from_this.
template <class Class, class... Options>
void init_instances_without_lookup(const py::class_<Class, Options...>&) {
    using Holder = typename py::class_<Class, Options...>::holder_type;
    static_assert((std::is_same_v<Options, Holder> && ...), "only a holder may be named");
    static_assert(!std::is_base_of_v<std::enable_shared_from_this<Class>, Class>);
    py::detail::get_type_info(typeid(Class), /*throw_if_missing=*/true)->init_instance =
        &init_instance_of_record<Class, Holder>;
}

// A new, empty instance of `type`, the Python class of the bound class Class, laid out as
// pybind11 lays out an instance of a class of one value and a holder of at most two pointers,
// without looking the class's bases up as pybind11's allocation does for every instance.
template <class Class, class Holder>
PyObject* allocate_instance(PyTypeObject* type) {
    static_assert(sizeof(Holder) <= sizeof(void*) * py::detail::instance_simple_holder_in_ptrs());
    PyObject* object = type->tp_alloc(type, 0);
    if (!object) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    instance->simple_layout = true;  // tp_alloc zeroed the rest: no value, holder or registration
    instance->owned = true;
    return object;
}

// A new Python object of the bound class Class (bound with its default holder) that owns
// `value`. Unlike py::cast, it neither looks for an object that already wraps the value nor
// enters the object in pybind11's registry of instances: the value is new, so no other object
// can wrap it, and nothing casts it back to Python by reference.
template <class Class>
py::object new_instance(Class value) {
    using Holder = std::unique_ptr<Class>;
    const py::detail::type_info* record = bound_record<Class>();
    auto object = py::reinterpret_steal<py::object>(allocate_instance<Class, Holder>(record->type));
    if (!object) throw py::error_already_set();
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    py::detail::value_and_holder slot = instance->get_value_and_holder(record);
    slot.value_ptr() = new Class(std::move(value));
    new (std::addressof(slot.holder<Holder>())) Holder(slot.value_ptr<Class>());
    slot.set_holder_constructed();
    return object;
}

// Makes the value of `self`, an instance of the bound class Class allocated by Class's own
// tp_new, as pybind11's constructors do: `make()` gives the value, then the class record's
// init_instance makes its holder. Returns false, making nothing, when a constructor already ran
// on `self` (pybind11 ignores a second __init__).
template <class Class, class Make>
bool make_value(PyObject* self, Make&& make) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    py::detail::value_and_holder slot = instance->get_value_and_holder(bound_record<Class>());
    if (slot.holder_constructed()) return false;
    slot.value_ptr() = new Class(std::forward<Make>(make)());
    slot.type->init_instance(instance, nullptr);
    return true;
}

// Makes the bound class Class refuse to make instances from Python, with the error its call
// gave before, so every instance is one new_instance made. Without it, `Class.__new__(Class)`
// gives an instance without a value, which pybind11's bindings read as uninitialised memory.
template <class Class>
void refuse_instances_from_python() {
    auto* type = bound_record<Class>()->type;
    type->tp_new = [](PyTypeObject* refused, PyObject*, PyObject*) -> PyObject* {
        PyErr_Format(PyExc_TypeError, "%s: No constructor defined!",
                     py::detail::get_fully_qualified_tp_name(refused).c_str());
        return nullptr;
    };
    PyType_Modified(type);
}

// The C++ value of `self`, an instance of the bound class Class (or of a Python subclass), or
// null when no __init__ has made one yet.
template <class Class>
Class* bound_value(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    return instance->get_value_and_holder(bound_record<Class>()).template value_ptr<Class>();
}

}  // namespace brindlax::pybind
