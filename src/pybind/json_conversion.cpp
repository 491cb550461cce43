#include "brindlax/pybind/json_conversion.hpp"

#include <Python.h>
#include <pybind11/gil_safe_call_once.h>

#include <optional>
#include <string>
#include <unordered_set>

#include "brindlax/chat.hpp"
#include "brindlax/graph/message_json.hpp"

namespace brindlax::pybind {
namespace {

[[noreturn]] void throw_too_deep() {
    PyErr_Format(PyExc_RecursionError, "value nests deeper than %d levels", kMaxJsonDepth);
    throw py::error_already_set();
}

// Strict UTF-8 of a str; an unencodable text (a lone surrogate) is a cast error.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        throw py::cast_error(
            "Unable to convert a Python str to JSON: it is not encodable as UTF-8");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

std::string str_of(PyObject* object) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(object));
    if (!text) throw py::error_already_set();
    return utf8_of(text.ptr());
}

json integer_to_json(PyObject* integer) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow == 0) {
        if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
        return json(value);
    }
    const double rounded = PyLong_AsDouble(integer);
    if (rounded == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::cast_error(
            "Unable to convert a Python int to JSON: it is too large even for a float");
    }
    return json(rounded);
}

template <class List, class Convert>
json list_to_json(const List& list, Convert convert) {
    json result = json::array();
    for (const auto& value : list) result.push_back(convert(value));
    return result;
}

// The module's own chat values (and their live lists) become the JSON object form that nodes read
// from a channel, not their repr. Checked only after the plain types, so those pay nothing.
std::optional<json> chat_value_to_json(py::handle object) {
    if (py::isinstance<ChatMessage>(object)) {
        return graph::chat_message_to_json(object.cast<const ChatMessage&>());
    }
    if (py::isinstance<ToolCall>(object)) {
        return graph::tool_call_to_json(object.cast<const ToolCall&>());
    }
    if (py::isinstance<ChatTool>(object)) {
        return graph::chat_tool_to_json(object.cast<const ChatTool&>());
    }
    if (py::isinstance<ChatMessageList>(object)) {
        return list_to_json(object.cast<const ChatMessageList&>(), graph::chat_message_to_json);
    }
    if (py::isinstance<ToolCallList>(object)) {
        return list_to_json(object.cast<const ToolCallList&>(), graph::tool_call_to_json);
    }
    if (py::isinstance<ChatToolList>(object)) {
        return list_to_json(object.cast<const ChatToolList&>(), graph::chat_tool_to_json);
    }
    return std::nullopt;
}

// Walks one Python value, remembering the containers on the current path to refuse cycles.
class PythonToJson {
  public:
    json convert(PyObject* object, int depth) {
        if (object == Py_None) return json();
        if (PyBool_Check(object)) return json(object == Py_True);
        if (PyLong_Check(object)) return integer_to_json(object);
        if (PyFloat_Check(object)) return json(PyFloat_AS_DOUBLE(object));
        if (PyUnicode_Check(object)) return json(utf8_of(object));
        const bool is_dict = PyDict_Check(object);
        if (is_dict || PyList_Check(object) || PyTuple_Check(object)) {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            PathEntry entry(*this, object);
            return is_dict ? dict_to_json(object, depth + 1) : sequence_to_json(object, depth + 1);
        }
        if (auto chat_value = chat_value_to_json(object)) return *std::move(chat_value);
        return json(str_of(object));
    }

  private:
    struct PathEntry {
        PathEntry(PythonToJson& walk, PyObject* container) : walk_(walk), container_(container) {
            if (!walk_.path_.insert(container_).second) {
                throw py::value_error(
                    "Circular reference detected while converting a Python value to JSON");
            }
        }
        ~PathEntry() { walk_.path_.erase(container_); }
        PythonToJson& walk_;
        PyObject* container_;
    };

    // Reads the dict's own storage: an overridden items() or __iter__ of a subclass is not called.
    json dict_to_json(PyObject* dict, int depth) {
        json result = json::object();
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            auto key_ref = py::reinterpret_borrow<py::object>(key);
            auto value_ref = py::reinterpret_borrow<py::object>(value);
            std::string name = PyUnicode_CheckExact(key) ? utf8_of(key) : str_of(key);
            result[std::move(name)] = convert(value_ref.ptr(), depth);
        }
        return result;
    }

    json sequence_to_json(PyObject* sequence, int depth) {
        json result = json::array();
        if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
            // Index by index: an element's __str__ may change the list under us.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
                auto item =
                    py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(sequence, i));
                result.push_back(convert(item.ptr(), depth));
            }
            return result;
        }
        for (py::handle item : py::reinterpret_borrow<py::iterable>(sequence)) {
            result.push_back(convert(item.ptr(), depth));
        }
        return result;
    }

    std::unordered_set<PyObject*> path_;
};

py::object new_reference(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

// The containers one conversion makes: plain ones, or the read-only ones of
// brindlax_engine.read_only (dict and list subclasses whose storage the C API fills directly).
struct Containers {
    PyObject* dict_type = nullptr;  // null: plain containers
    PyObject* list_type = nullptr;

    py::object new_dict() const {
        return new_reference(dict_type ? PyObject_CallNoArgs(dict_type) : PyDict_New());
    }
    py::object new_list(Py_ssize_t size) const {
        if (!list_type) return new_reference(PyList_New(size));
        return new_reference(PyObject_CallNoArgs(list_type));
    }
};

const Containers& read_only_containers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Containers> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ module = py::module_::import("brindlax_engine.read_only");
            return Containers{py::object(module.attr("ReadOnlyDict")).release().ptr(),
                              py::object(module.attr("ReadOnlyList")).release().ptr()};
        })
        .get_stored();
}

py::object json_to_python_at(const json& value, int depth, const Containers& containers) {
    switch (value.type()) {
        case json::value_t::null:
            return py::none();
        case json::value_t::boolean:
            return py::bool_(value.get<bool>());
        case json::value_t::number_integer:
            return new_reference(PyLong_FromLongLong(value.get<long long>()));
        case json::value_t::number_unsigned:
            return new_reference(PyLong_FromUnsignedLongLong(value.get<unsigned long long>()));
        case json::value_t::number_float:
            return new_reference(PyFloat_FromDouble(value.get<double>()));
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            return new_reference(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        }
        case json::value_t::array: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            auto list = containers.new_list(static_cast<Py_ssize_t>(value.size()));
            Py_ssize_t i = 0;
            for (const auto& element : value) {
                auto converted = json_to_python_at(element, depth + 1, containers);
                if (!containers.list_type) {
                    PyList_SET_ITEM(list.ptr(), i++, converted.release().ptr());
                } else if (PyList_Append(list.ptr(), converted.ptr()) != 0) {
                    throw py::error_already_set();
                }
            }
            return list;
        }
        case json::value_t::object: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
            auto dict = containers.new_dict();
            for (const auto& [name, member] : value.items()) {
                auto converted = json_to_python_at(member, depth + 1, containers);
                auto key = new_reference(PyUnicode_DecodeUTF8(
                    name.data(), static_cast<Py_ssize_t>(name.size()), "strict"));
                if (PyDict_SetItem(dict.ptr(), key.ptr(), converted.ptr()) != 0)
                    throw py::error_already_set();
            }
            return dict;
        }
        default:
            return py::none();
    }
}

}  // namespace

json python_to_json(py::handle object) { return PythonToJson().convert(object.ptr(), 0); }

py::object json_to_python(const json& value) { return json_to_python_at(value, 0, Containers{}); }

py::object channel_value_to_new_python(const graph::ChannelValue& value, int depth) {
    if (!value.is_array()) return json_to_python_at(value.scalar()->value, depth, Containers{});
    if (depth >= kMaxJsonDepth) throw_too_deep();
    auto list = new_reference(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t i = 0;
    value.for_each_element([&](const graph::SharedElement& element) {
        auto converted = json_to_python_at(element->value, depth + 1, Containers{});
        PyList_SET_ITEM(list.ptr(), i++, converted.release().ptr());
    });
    return list;
}

py::object json_to_read_only_python(const json& value) {
    return json_to_python_at(value, 0, read_only_containers());
}

}  // namespace brindlax::pybind
