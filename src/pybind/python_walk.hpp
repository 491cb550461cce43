#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "brindlax/json.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "dict_name_orders.hpp"
#include "python_values.hpp"

namespace brindlax::pybind::conversion {

// The module's own chat values (and their live lists) become the JSON object form that nodes read
// from a channel, not their repr. Checked only after the plain types, so those pay nothing.
std::optional<json> chat_value_to_json(py::handle object);

// The one walk over a Python value, by the rules of json_conversion.hpp, reporting what it finds to
// a sink (JsonSink or CompactSink). It remembers the containers on the current path to refuse
// cycles.
template <class Sink>
class PythonWalk {
  public:
    explicit PythonWalk(Sink& sink) : sink_(sink) {}

    void walk(PyObject* object, int depth) {
        // The commonest first: the kinds are disjoint, so the order of the tests shows nowhere.
        if (PyUnicode_Check(object)) return string(object);
        if (object == Py_None) return sink_.null();
        if (PyBool_Check(object)) return sink_.boolean(object == Py_True);
        if (PyLong_Check(object)) return integer(object);
        // An exact float before the containers, a subclass after them: the subclass test
        // searches the type's bases, which the containers' flag tests spare them.
        if (PyFloat_CheckExact(object)) return sink_.floating(PyFloat_AS_DOUBLE(object));
        const bool is_dict = PyDict_Check(object);
        if (is_dict || PyList_Check(object) || PyTuple_Check(object)) {
            PathEntry entry(*this, object, depth);
            if (is_dict) return walk_dict(object, depth + 1);
            sink_.open_array(PyList_CheckExact(object) || PyTuple_CheckExact(object)
                                 ? static_cast<std::size_t>(PySequence_Fast_GET_SIZE(object))
                                 : 0);
            for_each_item(object, [&](PyObject* item) { walk(item, depth + 1); });
            return sink_.close_array();
        }
        if (PyFloat_Check(object)) return sink_.floating(PyFloat_AS_DOUBLE(object));
        if (auto chat_value = chat_value_to_json(object))
            return sink_.value(*std::move(chat_value));
        string(str_of(object).ptr());
    }

    // Enters the list or tuple `sequence` at `depth`, as walk() would, and hands each of its
    // items to `visit`.
    template <class Visit>
    void walk_items(PyObject* sequence, int depth, Visit visit) {
        PathEntry entry(*this, sequence, depth);
        for_each_item(sequence, visit);
    }

  private:
    // A container on the path: refused when it is too deep or already there.
    struct PathEntry {
        PathEntry(PythonWalk& walk, PyObject* container, int depth) : walk_(walk) {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            for (PyObject* open : walk_.path_) {
                if (open == container)
                    throw py::value_error(
                        "Circular reference detected while converting a Python value to JSON");
            }
            walk_.path_.push_back(container);
        }
        ~PathEntry() { walk_.path_.pop_back(); }
        PathEntry(const PathEntry&) = delete;
        PathEntry& operator=(const PathEntry&) = delete;
        PythonWalk& walk_;
    };

    void string(PyObject* text) { sink_.string(utf8_view(text), PyUnicode_IS_ASCII(text)); }

    void integer(PyObject* integer) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
        if (overflow == 0) {
            if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
            return sink_.integer(value);
        }
        const double rounded = PyLong_AsDouble(integer);
        if (rounded == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            throw py::cast_error(cast_failure_text(
                integer, "it is too large even for a float, so it cannot be converted to JSON"));
        }
        sink_.floating(rounded);
    }

    // Reads the dict's own storage: an overridden items() or __iter__ of a subclass is not called.
    // Each entry in the dict's order: its name made, then its value walked; the sink puts the
    // members in the order of their names.
    void walk_dict(PyObject* dict, int depth) {
        if (walked_in_name_order(dict, depth)) return;
        sink_.open_object();
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            auto key_ref = py::reinterpret_borrow<py::object>(key);
            auto value_ref = py::reinterpret_borrow<py::object>(value);
            // Holds the name's text until its value is walked.
            auto name = PyUnicode_CheckExact(key) ? key_ref : str_of(key);
            sink_.name(utf8_view(name.ptr()));
            walk(value_ref.ptr(), depth);
        }
        sink_.close_object();
    }

    // A small dict whose keys are strs and whose values run no Python code when walked (its
    // names out of order, as in most messages) is walked in the order of its names, which spares
    // the sink from reordering it: nothing can tell the difference but a failure, and after one
    // the values are walked again in the dict's order, so that the first to fail there decides
    // the error. Its last entry may be any value when its name also sorts last (as a message's
    // "tool_calls" does): it is walked last in either order, once the others are, having run no
    // Python code. Returns false, having walked nothing, for any other dict.
    bool walked_in_name_order(PyObject* dict, int depth) {
        const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(dict));
        if (size < 2 || size > kMostMembersInNameOrder) return false;
        std::array<NameOrders::Name, kMostMembersInNameOrder> names;
        std::array<PyObject*, kMostMembersInNameOrder> values;
        bool holds_containers = false;
        bool last_may_run_code = false;
        std::size_t count = 0;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            const auto text = utf8_of(key);
            if (!text) return false;  // the dict's order raises it, after the values before
            // Inside a dict found plain, every value was judged with it; here its leaves are
            // judged at once and its containers below, if the names call for it.
            if (!inside_plain_dict_ && !is_plain_leaf(value)) {
                if (is_plain_container(value)) {
                    holds_containers = true;
                } else if (count + 1 == size) {
                    last_may_run_code = true;
                } else {
                    return false;
                }
            }
            names[count] = {key, text->data(), text->size()};
            values[count] = value;
            ++count;
        }
        const NameOrders::Order order = name_orders_.order_of(names.data(), count);
        if (in_order(order, count)) return false;
        const bool last_walked_last = order[count - 1] == count - 1;
        if (last_may_run_code && !last_walked_last) return false;
        const std::size_t plain = last_walked_last ? count - 1 : count;
        if (holds_containers && !walk_without_python_code(values.data(), plain)) return false;
        sink_.open_ordered_object();
        walk_plain_members(names.data(), values.data(), order, plain, depth);
        if (last_walked_last) walk_last_member(names[count - 1], values[count - 1], depth);
        sink_.close_object();
        return true;
    }

    // Walks the first `count` of a dict's members (by its order), found to run no Python code, in
    // the name `order`; after a failure, walks their values again in the dict's order.
    void walk_plain_members(const NameOrders::Name* names, PyObject* const* values,
                            const NameOrders::Order& order, std::size_t count, int depth) {
        const InsidePlainDict inside(*this);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint8_t at = order[i];
                sink_.name(names[at].text());
                if (PyUnicode_CheckExact(values[at])) {
                    string(values[at]);  // most members: spared a call
                } else {
                    walk(values[at], depth);
                }
            }
        } catch (...) {
            // The dict is as it was: nothing walked so far ran Python code.
            for (std::size_t i = 0; i < count; ++i) walk(values[i], depth);
            throw;
        }
    }

    // A dict's last member, walked after the others. Its walk may run Python code, which may take
    // the member out of the dict: its key (whose text the sink may keep until the value is given)
    // and its value are held meanwhile.
    void walk_last_member(const NameOrders::Name& name, PyObject* value, int depth) {
        const auto held_key = py::reinterpret_borrow<py::object>(name.key);
        const auto held_value = py::reinterpret_borrow<py::object>(value);
        sink_.name(name.text());
        walk(held_value.ptr(), depth);
    }

    static bool in_order(const NameOrders::Order& order, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (order[i] != i) return false;
        }
        return true;
    }

    // Marks what is walked while it lives as inside a dict found to run no Python code.
    struct InsidePlainDict {
        explicit InsidePlainDict(PythonWalk& walk)
            : walk_(walk), was_inside_(std::exchange(walk.inside_plain_dict_, true)) {}
        ~InsidePlainDict() { walk_.inside_plain_dict_ = was_inside_; }
        InsidePlainDict(const InsidePlainDict&) = delete;
        InsidePlainDict& operator=(const InsidePlainDict&) = delete;
        PythonWalk& walk_;
        const bool was_inside_;
    };

    // Whether walking `value` calls no Python code (no __str__, no __iter__) and so cannot
    // change anything: a plain leaf, or a plain container of such values.
    static bool is_plain_leaf(PyObject* value) {
        return PyUnicode_CheckExact(value) || value == Py_None || PyBool_Check(value) ||
               PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    }
    static bool is_plain_container(PyObject* value) {
        return PyList_CheckExact(value) || PyTuple_CheckExact(value) || PyDict_CheckExact(value);
    }

    // Whether walking `value` calls no Python code, judged within `budget` values.
    static bool walks_without_python_code(PyObject* value, int& budget) {
        if (--budget < 0) return false;
        if (is_plain_leaf(value)) return true;
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
                if (!walks_without_python_code(PySequence_Fast_GET_ITEM(value, i), budget))
                    return false;
            }
            return true;
        }
        if (!PyDict_CheckExact(value)) return false;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* member = nullptr;
        while (PyDict_Next(value, &position, &key, &member)) {
            if (!PyUnicode_CheckExact(key) || !walks_without_python_code(member, budget))
                return false;
        }
        return true;
    }

    template <class Visit>
    void for_each_item(PyObject* sequence, Visit visit) {
        if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
            // Index by index: an element's __str__ may change the list under us.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
                auto item =
                    py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i));
                visit(item.ptr());
            }
            return;
        }
        for (py::handle item : py::reinterpret_borrow<py::iterable>(sequence)) visit(item.ptr());
    }

    static constexpr std::size_t kMostMembersInNameOrder = NameOrders::kMostNames;
    static constexpr int kMostValuesInNameOrder = 64;

    // Whether walking each of `values` calls no Python code, judged within
    // kMostValuesInNameOrder values in all.
    static bool walk_without_python_code(PyObject* const* values, std::size_t count) {
        int budget = kMostValuesInNameOrder;
        for (std::size_t i = 0; i < count; ++i) {
            if (!walks_without_python_code(values[i], budget)) return false;
        }
        return true;
    }

    Sink& sink_;
    std::vector<PyObject*> path_;  // short: searched from end to end
    NameOrders name_orders_;
    bool inside_plain_dict_ = false;  // walking the values of a dict found to run no Python code
};

}  // namespace brindlax::pybind::conversion
