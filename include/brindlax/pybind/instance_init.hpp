#pragma once

// Making instances of a bound class without looking its class up by name.
//
// pybind11 makes every instance through its class record's init_instance, which first looks the
// class up again by the C++ type's name. For the objects a node step makes (its views, the
// writes it returns) those lookups were a large part of the step in a profile of a chain of
// Python nodes. For a class without bases or a trampoline, the instance holds one value and one
// holder: init_instances_without_lookup(cls) installs an init_instance that finds them from
// the class record, kept from the first call, and makes the holder as pybind11 does.

#include <pybind11/pybind11.h>

#include <memory>
#include <type_traits>
#include <utility>

namespace brindlax::pybind {

namespace py = pybind11;

// The init_instance of init_instances_without_lookup.
template <class Class, class Holder>
void init_instance_of_record(py::detail::instance* instance, const void* holder) {
    static const py::detail::type_info* const record =
        py::detail::get_type_info(typeid(Class), /*throw_if_missing=*/true);
    py::detail::value_and_holder value = instance->get_value_and_holder(record);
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

}  // namespace brindlax::pybind
