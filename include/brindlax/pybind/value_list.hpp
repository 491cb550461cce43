#pragma once

// Binds a brindlax::ValueList<T> as a live, mutable Python list class.
//
// Reading an element (indexing, iteration, pop) hands Python shared ownership of the element's
// own cell, so changing the element object changes the list, and the object stays valid after
// the list is resized or cleared. The element class T must therefore be bound with a
// std::shared_ptr<T> holder. Every value put into the list is a copy.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

namespace value_list_detail {

// Python's position rule: a negative position counts from the end once.
inline std::size_t wrap_position(std::ptrdiff_t position, std::size_t size) {
    if (position < 0) position += static_cast<std::ptrdiff_t>(size);
    if (position < 0 || static_cast<std::size_t>(position) >= size) throw py::index_error();
    return static_cast<std::size_t>(position);
}

// The positions a slice selects in a list of the given size, by Python's slice rules.
struct SliceSelection {
    py::ssize_t start = 0, stop = 0, step = 0, length = 0;
    std::size_t at(py::ssize_t i) const { return static_cast<std::size_t>(start + i * step); }
};

inline SliceSelection select(const py::slice& slice, std::size_t size) {
    SliceSelection selection;
    if (!slice.compute(static_cast<py::ssize_t>(size), &selection.start, &selection.stop,
                       &selection.step, &selection.length)) {
        throw py::error_already_set();
    }
    return selection;
}

template <class List>
void append_converted(List& list, const py::iterable& values) {
    using T = typename List::value_type;
    const std::string expected = "a " + std::string(py::str(py::type::of<T>().attr("__name__")));
    const std::size_t size_before = list.size();
    try {
        for (py::handle value : values)
            list.push_back(given_as<T>(value, "item", expected.c_str()));
    } catch (...) {
        list.truncate(size_before);
        throw;
    }
}

// Walks the list by position, so changing the list while iterating never reads freed storage.
template <class List>
struct Iterator {
    py::object list;
    std::size_t next = 0;
};

template <class List>
void bind_iterator() {
    using It = Iterator<List>;
    py::class_<It>(py::handle(), "iterator", py::module_local())
        .def("__iter__", [](It& it) -> It& { return it; })
        .def("__next__", [](It& it) {
            const auto& list = it.list.template cast<const List&>();
            if (it.next >= list.size()) throw py::stop_iteration();
            return list.share(it.next++);
        });
}

}  // namespace value_list_detail

template <class List>
py::class_<List> bind_value_list(py::module_& module, const char* name, const char* doc) {
    using T = typename List::value_type;
    namespace d = value_list_detail;
    constexpr const char* kExtendDoc =
        "Extend the list by appending all the items in the given list";

    d::bind_iterator<List>();
    py::class_<List> cls(module, name, doc, py::module_local());
    cls.def(py::init<>())
        .def(py::init<const List&>(), "Copy constructor")
        .def(
            "append", [](List& list, const T& x) { list.push_back(x); }, py::arg("x"),
            "Add an item to the end of the list")
        .def(py::init([](const py::iterable& values) {
            auto list = std::make_unique<List>();
            d::append_converted(*list, values);
            return list;
        }))
        .def("clear", &List::clear, "Clear the contents")
        .def(
            "extend",
            [](List& list, const List& other) {
                const List copy(other);  // other may be list itself
                for (const T& value : copy) list.push_back(value);
            },
            py::arg("L"), kExtendDoc)
        .def(
            "extend",
            [](List& list, const py::iterable& values) { d::append_converted(list, values); },
            py::arg("L"), kExtendDoc)
        .def(
            "insert",
            [](List& list, std::ptrdiff_t i, const T& x) {
                if (i < 0) i += static_cast<std::ptrdiff_t>(list.size());
                if (i < 0 || static_cast<std::size_t>(i) > list.size()) throw py::index_error();
                list.insert(static_cast<std::size_t>(i), x);
            },
            py::arg("i"), py::arg("x"), "Insert an item at a given position.")
        .def(
            "pop",
            [](List& list) {
                if (list.empty()) throw py::index_error();
                return list.take(list.size() - 1);
            },
            "Remove and return the last item")
        .def(
            "pop",
            [](List& list, std::ptrdiff_t i) {
                return list.take(d::wrap_position(i, list.size()));
            },
            py::arg("i"), "Remove and return the item at index ``i``")
        .def("__setitem__", [](List& list, std::ptrdiff_t i,
                               const T& x) { list.replace(d::wrap_position(i, list.size()), x); })
        .def(
            "__getitem__",
            [](const List& list, const py::slice& slice) {
                const auto selection = d::select(slice, list.size());
                auto selected = std::make_unique<List>();
                for (py::ssize_t i = 0; i < selection.length; ++i)
                    selected->push_back(list[selection.at(i)]);
                return selected;
            },
            py::arg("s"), "Retrieve list elements using a slice object")
        .def(
            "__setitem__",
            [](List& list, const py::slice& slice, const List& values) {
                const auto selection = d::select(slice, list.size());
                if (static_cast<std::size_t>(selection.length) != values.size()) {
                    throw std::runtime_error(
                        "Left and right hand size of slice assignment have different sizes!");
                }
                const List source(values);  // values may be list itself, as in l[::-1] = l
                for (py::ssize_t i = 0; i < selection.length; ++i) {
                    list.replace(selection.at(i), source[static_cast<std::size_t>(i)]);
                }
            },
            "Assign list elements using a slice object")
        .def(
            "__delitem__",
            [](List& list, std::ptrdiff_t i) {
                const std::size_t position = d::wrap_position(i, list.size());
                list.erase(position, position + 1);
            },
            "Delete the list elements at index ``i``")
        .def(
            "__delitem__",
            [](List& list, const py::slice& slice) {
                // Delete from the highest position down, so earlier deletions move nothing still to
                // go.
                const auto selection = d::select(slice, list.size());
                for (py::ssize_t i = 0; i < selection.length; ++i) {
                    const py::ssize_t k = selection.step > 0 ? selection.length - 1 - i : i;
                    list.erase(selection.at(k), selection.at(k) + 1);
                }
            },
            "Delete list elements using a slice object")
        .def(
            "__getitem__",
            [](const List& list, std::ptrdiff_t i) {
                return list.share(d::wrap_position(i, list.size()));
            },
            py::keep_alive<0, 1>())
        .def("__iter__", [](py::object self) { return d::Iterator<List>{std::move(self)}; })
        .def(
            "__bool__", [](const List& list) { return !list.empty(); },
            "Check whether the list is nonempty")
        .def("__len__", &List::size)
        .def("__repr__", &list_repr);
    py::implicitly_convertible<py::list, List>();
    return cls;
}

}  // namespace brindlax::pybind
