// The engine's values into Python: its JSON value, channel values, a state and a checkpoint's
// values, as new objects or as the read-only ones nodes share.

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/compact_json.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "python_containers.hpp"
#include "python_str_caches.hpp"
#include "python_values.hpp"

namespace brindlax::pybind {
namespace {

using conversion::Containers;
using conversion::member_name;
using conversion::new_ascii_str;
using conversion::new_reference;
using conversion::new_str;
using conversion::read_only_containers;
using conversion::recurring_strs;
using conversion::throw_too_deep;

// Inserts `value` under the key member_name(name) gives, turning a failed insert into the pending
// Python error; a name that is already present has its value replaced.
void set_member(const py::object& dict, std::string_view name, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), member_name(name).ptr(), value.ptr()) != 0)
        throw py::error_already_set();
}

// Converts recursively. `depth` counts the containers already entered: a scalar is converted at
// any depth, but an array or object reached at depth kMaxJsonDepth throws. Starting at 0, at most
// kMaxJsonDepth containers can nest.
py::object json_to_python_at(const json& value, int depth, const Containers& containers) {
    switch (value.type()) {
        case json::value_t::null:
            return py::none();
        case json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case json::value_t::number_integer:
            // Signed and unsigned integers are kept apart, so an unsigned value above the long
            // long range still becomes an exact Python int.
            return new_reference(PyLong_FromLongLong(value.get<long long>()));
        case json::value_t::number_unsigned:
            return new_reference(PyLong_FromUnsignedLongLong(value.get<unsigned long long>()));
        case json::value_t::number_float:
            return new_reference(PyFloat_FromDouble(value.get<double>()));
        case json::value_t::string:
            // Strings go through the recurring_strs() cache, with new_str given as the way to make
            // a str.
            return recurring_strs().get(value.get_ref<const std::string&>(), new_str);
        case json::value_t::array: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            // The size is passed up front. A plain list is then filled slot by slot, and a
            // read-only list is appended to in the same order.
            auto list = containers.new_list(value.size());
            std::size_t i = 0;
            for (const auto& element : value)
                containers.set_item(list, i++, json_to_python_at(element, depth + 1, containers));
            return list;
        }
        case json::value_t::object: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            auto dict = containers.new_dict(value.size());
            for (const auto& [name, member] : value.get_ref<const json::object_t&>())
                set_member(dict, name, json_to_python_at(member, depth + 1, containers));
            return dict;
        }
        // Any other JSON kind, such as binary or discarded, becomes None.
        default:
            return py::none();
    }
}

// The Python value of a compact value (graph/compact_json.hpp), read from `reader`.
py::object compact_to_python_at(graph::compact::Reader& reader, int depth,
                                const Containers& containers) {
    using graph::compact::Tag;
    // `reader` is read forward only. Each call consumes one tag and its payload, so the children
    // of a container must be converted in exactly the order they were written.
    switch (reader.tag()) {
        case Tag::Null:
            return py::none();
        case Tag::False:
            return py::bool_(false);
        case Tag::True:
            return py::bool_(true);
        case Tag::Integer:
            return new_reference(PyLong_FromLongLong(reader.integer()));
        case Tag::Unsigned:
            return new_reference(PyLong_FromUnsignedLongLong(reader.unsigned_integer()));
        case Tag::Float:
            return new_reference(PyFloat_FromDouble(reader.floating()));
        case Tag::String:
            return recurring_strs().get(reader.string(), new_str);
        case Tag::AsciiString:
            // Same cache as String, but the str is made with new_ascii_str.
            return recurring_strs().get(reader.string(), new_ascii_str);
        case Tag::Array: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            // The element count is read before any element, and the loop consumes exactly that
            // many values.
            const std::uint32_t count = reader.count();
            auto list = containers.new_list(count);
            for (std::uint32_t i = 0; i < count; ++i)
                containers.set_item(list, i, compact_to_python_at(reader, depth + 1, containers));
            return list;
        }
        case Tag::Object: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            const std::uint32_t count = reader.count();
            auto dict = containers.new_dict(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Each member's name is read before its value, so the two reads cannot be swapped.
                const std::string_view name = reader.string();
                set_member(dict, name, compact_to_python_at(reader, depth + 1, containers));
            }
            return dict;
        }
    }
    // A tag outside the enumerators handled above becomes None.
    return py::none();
}

// New plain containers over the same leaves as `shared`, an element's read-only value that
// state.get handed out: strs and numbers are immutable, so only the containers are made again.
py::object plain_copy_at(PyObject* shared, int depth) {
    // Uses the same depth limit as the conversions, so a shared value that converted without error
    // copies without error too.
    if (PyDict_Check(shared)) {
        if (depth >= kMaxJsonDepth) throw_too_deep();
        // A plain dict of the same members, copied in one piece; then the containers among them,
        // the shared read-only ones, are replaced by copies of their own.
        auto dict = new_reference(PyDict_Copy(shared));
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* member = nullptr;
        while (PyDict_Next(shared, &position, &name, &member)) {
            // Leaves stay as PyDict_Copy left them, shared with `shared`.
            if (!PyDict_Check(member) && !PyList_Check(member)) continue;
            // Only the copy is written to, so the PyDict_Next walk over `shared` is not disturbed.
            if (PyDict_SetItem(dict.ptr(), name, plain_copy_at(member, depth + 1).ptr()) != 0)
                throw py::error_already_set();
        }
        return dict;
    }
    if (PyList_Check(shared)) {
        if (depth >= kMaxJsonDepth) throw_too_deep();
        const Py_ssize_t size = PyList_GET_SIZE(shared);
        // PyList_New leaves the slots empty. PyList_SET_ITEM then takes over the reference each
        // released copy hands it.
        auto list = new_reference(PyList_New(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            PyList_SET_ITEM(list.ptr(), i,
                            plain_copy_at(PyList_GET_ITEM(shared, i), depth + 1).release().ptr());
        return list;
    }
    // An immutable leaf is shared. The borrow adds a reference, so the caller owns one of its own.
    return py::reinterpret_borrow<py::object>(shared);
}

// What shared_element_to_python keeps of the element (a py::object), if anything.
PyObject* shared_read_of(const graph::ChannelElement& element) {
    // The cast relies on `converted` being set only by shared_element_to_python, which stores a
    // held py::object.
    const auto* held = static_cast<const py::object*>(element.converted.get());
    return held ? held->ptr() : nullptr;
}

py::object element_to_python(const graph::ChannelElement& element, int depth,
                             const Containers& containers) {
    // Only a plain conversion reuses the cached read-only value, copying its containers. A
    // read-only conversion, which shared_element_to_python itself runs, builds from the element's
    // data.
    if (!containers.dict_type) {
        if (PyObject* shared = shared_read_of(element)) return plain_copy_at(shared, depth);
    }
    // An element with no compact bytes is converted from its JSON value. Otherwise the compact
    // form is read.
    if (element.compact().empty()) return json_to_python_at(element.value(), depth, containers);
    graph::compact::Reader reader(element.compact());
    return compact_to_python_at(reader, depth, containers);
}

}  // namespace

py::object json_to_python(const json& value) { return json_to_python_at(value, 0, Containers{}); }

// A scalar is converted at `depth`. An array becomes a plain list, counted as one level, whose
// elements are converted at depth + 1. The callers pass the depth at which the value sits: 3 under
// {"channels": {name: {"value": …}}} and 1 inside the checkpoint dict.
py::object channel_value_to_new_python(const graph::ChannelValue& value, int depth) {
    if (!value.is_array()) return element_to_python(*value.scalar(), depth, Containers{});
    if (depth >= kMaxJsonDepth) throw_too_deep();
    // Slots are filled in visit order, with each PyList_SET_ITEM taking over the converted
    // element's reference.
    auto list = new_reference(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t i = 0;
    value.for_each_element([&](const graph::SharedElement& element) {
        auto converted = element_to_python(*element, depth + 1, Containers{});
        PyList_SET_ITEM(list.ptr(), i++, converted.release().ptr());
    });
    return list;
}

// The first call stores the read-only conversion on the element. Later calls return that same
// object as a borrowed pointer, which the element keeps alive.
PyObject* shared_element_to_python(const graph::ChannelElement& element) {
    if (!element.converted)
        element.converted = hold_py(element_to_python(element, 0, read_only_containers()));
    return shared_read_of(element);
}

// Runs the one-time lookup of the read-only types now, instead of at the first shared conversion.
void prepare_shared_elements() { read_only_containers(); }

// Builds {"channels": {name: {"value", "version"}}, "global_version"} entirely from plain
// containers.
py::object serialized_state_to_python(const graph::GraphState& state) {
    const auto values = state.versioned_values();
    auto channels = Containers{}.new_dict(values.size());
    for (const auto& [name, channel] : values) {
        auto entry = Containers{}.new_dict(2);
        // Where serialize() puts it: {"channels": {name: {"value": here}}}.
        set_member(entry, "value", channel_value_to_new_python(channel.value, 3));
        set_member(entry, "version", new_reference(PyLong_FromUnsignedLongLong(channel.version)));
        set_member(channels, name, entry);
    }
    auto serialized = Containers{}.new_dict(2);
    set_member(serialized, "channels", channels);
    set_member(serialized, "global_version",
               new_reference(PyLong_FromUnsignedLongLong(state.global_version())));
    return serialized;
}

py::object checkpoint_values_to_python(const graph::CheckpointValues& values) {
    const auto* channels = values.channels();
    // Values without a channel map are converted through their JSON form.
    if (!channels) return json_to_python(values.to_json());
    auto dict = Containers{}.new_dict(channels->size());
    for (const auto& [name, value] : *channels)
        set_member(dict, name, channel_value_to_new_python(value, 1));
    return dict;
}

}  // namespace brindlax::pybind
