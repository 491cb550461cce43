#include "brindlax/pybind/json_conversion.hpp"

#include <Python.h>
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/compact_json.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {
namespace {

[[noreturn]] void throw_too_deep() {
    PyErr_Format(PyExc_RecursionError, "value nests deeper than %d levels", kMaxJsonDepth);
    throw py::error_already_set();
}

// Strict UTF-8 of a str, kept by the str itself; none for an unencodable text (a lone
// surrogate).
std::optional<std::string_view> utf8_of(PyObject* text) {
    if (PyUnicode_IS_COMPACT_ASCII(text))  // its characters are its UTF-8 bytes
        return std::string_view(static_cast<const char*>(PyUnicode_DATA(text)),
                                static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// As utf8_of; an unencodable text is a cast error.
std::string_view utf8_view(PyObject* text) {
    if (auto utf8 = utf8_of(text)) return *utf8;
    throw py::cast_error("Unable to convert a Python str to JSON: it is not encodable as UTF-8");
}

py::object str_of(PyObject* object) {
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(object));
    if (!text) throw py::error_already_set();
    return text;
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

// Builds an engine JSON value from what a PythonWalk reports.
class JsonSink {
  public:
    void null() { put(json()); }
    void boolean(bool value) { put(json(value)); }
    void integer(std::int64_t value) { put(json(value)); }
    void floating(double value) { put(json(value)); }
    void string(std::string_view text, bool /*ascii*/) { put(json(text)); }
    void value(json value) { put(std::move(value)); }
    void open_array(std::size_t expected) {
        json& array = put(json::array());
        array.get_ref<json::array_t&>().reserve(expected);
        open_.push_back(&array);
    }
    void close_array() { open_.pop_back(); }
    void open_object() { open_.push_back(&put(json::object())); }
    // Inserting at the end is already what it costs.
    void open_ordered_object() { open_object(); }
    // `text` must stay valid until the member's value is given.
    void name(std::string_view text) { name_ = text; }
    void close_object() { open_.pop_back(); }

    json take() { return std::move(root_); }

  private:
    // Places `value` in the open container (an object's under the last name), or as the root.
    json& put(json value) {
        if (open_.empty()) return root_ = std::move(value);
        json& container = *open_.back();
        if (container.is_array()) {
            auto& elements = container.get_ref<json::array_t&>();
            elements.push_back(std::move(value));
            return elements.back();
        }
        auto& members = container.get_ref<json::object_t&>();
        // Names mostly come in order, or a dict holds few: a hint at the end saves the search.
        if (members.empty() || members.rbegin()->first < name_)
            return members.emplace_hint(members.end(), name_, std::move(value))->second;
        auto [member, added] = members.try_emplace(std::string(name_), std::move(value));
        if (!added) member->second = std::move(value);
        return member->second;
    }

    json root_;
    std::vector<json*> open_;  // the containers being filled, innermost last
    std::string_view name_;
};

// Writes the compact form (graph/compact_json.hpp) of what a PythonWalk reports.
class CompactSink {
  public:
    void null() { writer_.null(); }
    void boolean(bool value) { writer_.boolean(value); }
    void integer(std::int64_t value) { writer_.integer(value); }
    void floating(double value) { writer_.floating(value); }
    void string(std::string_view text, bool ascii) { writer_.string(text, ascii); }
    void value(const json& value) { writer_.value(value); }
    void open_array(std::size_t /*expected*/) { writer_.open_array(); }
    void close_array() { writer_.close_array(); }
    void open_object() { writer_.open_object(); }
    void open_ordered_object() { writer_.open_ordered_object(); }
    void name(std::string_view text) { writer_.name(text); }
    void close_object() { writer_.close_object(); }

    // The value written so far as one channel element, leaving the sink empty.
    graph::SharedElement take_element() {
        end_value();
        std::vector<graph::SharedElement> element;
        take_elements(element);
        return std::move(element.front());
    }

    // Ends a value of several to be taken together by take_elements(); returns how many wait.
    std::size_t end_value() {
        ends_.push_back(writer_.end_value());
        return ends_.size();
    }
    // Appends the values ended so far to `elements`, leaving the sink empty.
    void take_elements(std::vector<graph::SharedElement>& elements) {
        if (ends_.empty()) return;
        graph::make_compact_elements(writer_.take(), ends_, elements);
        ends_.clear();
    }

  private:
    graph::compact::Writer writer_;
    std::vector<graph::compact::ValueEnd> ends_;
};

// How the names of the dicts met last sort, by the identity of their keys. The dicts of a list are
// mostly records of a few layouts, and a str's identity fixes its text, so a dict whose keys are
// the very objects of one met before, in the same order, sorts without comparing a name. It holds
// the keys it remembers until it is destroyed, so that no other str can take one's address.
// Used by one walk, under the GIL.
class NameOrders {
  public:
    static constexpr std::size_t kMostNames = 16;
    // A dict's names: each key, and its UTF-8 (held by the key).
    struct Name {
        PyObject* key;
        // Not a string_view, which would be zeroed for every unused entry of an array of names.
        const char* text_data;
        std::size_t text_size;

        std::string_view text() const { return {text_data, text_size}; }
    };
    // Positions into a dict's names, in the order of their texts.
    using Order = std::array<std::uint8_t, kMostNames>;

    NameOrders() = default;
    NameOrders(const NameOrders&) = delete;
    NameOrders& operator=(const NameOrders&) = delete;
    ~NameOrders() {
        for (Layout& layout : layouts_) forget(layout);
    }

    // The order of `names` (at most kMostNames distinct keys), remembered or found now. Given by
    // value: walking a dict's values may put another dict's order in the place of its own.
    Order order_of(const Name* names, std::size_t count) {
        for (const Layout& layout : layouts_) {
            if (layout.has(names, count)) return layout.order;
        }
        Layout& layout = layouts_[next_];
        next_ = (next_ + 1) % layouts_.size();
        forget(layout);
        for (std::size_t i = 0; i < count; ++i) {
            layout.keys[i] = Py_NewRef(names[i].key);
            layout.order[i] = static_cast<std::uint8_t>(i);
        }
        layout.count = count;
        sort_by_text(layout.order, names, count);
        return layout.order;
    }

  private:
    struct Layout {
        std::size_t count = 0;
        std::array<PyObject*, kMostNames> keys{};
        Order order{};

        bool has(const Name* names, std::size_t size) const {
            if (count != size) return false;
            for (std::size_t i = 0; i < size; ++i) {
                if (keys[i] != names[i].key) return false;
            }
            return true;
        }
    };

    static void forget(Layout& layout) {
        for (std::size_t i = 0; i < layout.count; ++i) Py_DECREF(layout.keys[i]);
        layout.count = 0;
    }

    // Insertion: a handful of distinct names.
    static void sort_by_text(Order& order, const Name* names, std::size_t count) {
        const auto before = [&](std::uint8_t left, std::uint8_t right) {
            return graph::compact::name_before(names[left].text(), names[right].text());
        };
        for (std::size_t i = 1; i < count; ++i) {
            for (std::size_t j = i; j > 0 && before(order[j], order[j - 1]); --j)
                std::swap(order[j], order[j - 1]);
        }
    }

    std::array<Layout, 4> layouts_;
    std::size_t next_ = 0;  // the layout a new one replaces: the oldest
};

// The one walk over a Python value, by the conversion rules above, reporting what it finds to a
// sink (JsonSink or CompactSink). It remembers the containers on the current path to refuse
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
            throw py::cast_error(
                "Unable to convert a Python int to JSON: it is too large even for a float");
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

py::object new_reference(PyObject* object) {
    if (object == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(object);
}

py::object new_str(std::string_view text) {
    return new_reference(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
}

// A str of text known to be ASCII: copied, not decoded.
py::object new_ascii_str(std::string_view text) {
    auto made = new_reference(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(made.ptr()), text.data(), text.size());
    return made;
}

// A short text read in 8-byte words: whole words from its start, the last one ending at its end
// (it may overlap the one before); a text under 8 bytes is one word made of its bytes. Two texts
// of one size are the same when their words are, which saves a call to memcmp.
std::size_t word_count(std::size_t size) { return size < 8 ? 1 : (size + 7) / 8; }

std::uint64_t word_of(const char* text, std::size_t size, std::size_t index) {
    const auto load = [](const char* at, auto word) {
        std::memcpy(&word, at, sizeof word);
        return std::uint64_t{word};
    };
    if (size >= 8) return load(text + std::min(index * 8, size - 8), std::uint64_t{});
    if (size >= 4)
        return load(text + size - 4, std::uint32_t{}) << 32 | load(text, std::uint32_t{});
    if (size == 0) return 0;
    const auto byte = [&](std::size_t at) { return load(text + at, std::uint8_t{}); };
    return byte(size - 1) << 16 | byte(size / 2) << 8 | byte(0);
}

bool same_text(const char* text, std::string_view other) {
    for (std::size_t i = 0; i < word_count(other.size()); ++i) {
        if (word_of(text, other.size(), i) != word_of(other.data(), other.size(), i)) return false;
    }
    return true;
}

// A cheap hash of a short text, from its words.
std::uint64_t short_text_hash(std::string_view text) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = (text.size() + 1) * kMultiplier;
    for (std::size_t i = 0; i < word_count(text.size()); ++i) {
        hash = (hash ^ word_of(text.data(), text.size(), i)) * kMultiplier;
        hash ^= hash >> 32;
    }
    return hash;
}

// A str a table below keeps, under its text's short_text_hash.
struct KeptStr {
    std::uint64_t hash = 0;
    PyObject* str = nullptr;

    bool holds(std::uint64_t text_hash, std::string_view text) const {
        if (!str || hash != text_hash) return false;
        if (PyUnicode_IS_ASCII(str)) {
            return static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)) == text.size() &&
                   same_text(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str)), text);
        }
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);  // made by can_keep()
        return static_cast<std::size_t>(size) == text.size() && same_text(utf8, text);
    }
    py::object get() const { return py::reinterpret_borrow<py::object>(str); }

    // Whether `made` can be kept: its UTF-8, which holds() compares, is made once now.
    static bool can_keep(PyObject* made) {
        if (PyUnicode_IS_ASCII(made) || PyUnicode_AsUTF8AndSize(made, nullptr)) return true;
        PyErr_Clear();
        return false;
    }
};

// Python strs of the member names met, made once and kept for the process: a list of records
// makes each of its names once instead of once per record, and a dict finds a kept str's hash
// already computed. Only short names are kept, and only so many (interned strs live for good).
// Used under the GIL.
class MemberNames {
  public:
    py::object get(std::string_view name) {
        if (name.size() > kLongest) return new_str(name);
        const std::uint64_t hash = short_text_hash(name);
        for (std::size_t at = hash >> kShift;; at = (at + 1) % kSlots) {
            KeptStr& slot = slots_[at];
            if (slot.holds(hash, name)) return slot.get();
            if (!slot.str) return keep(slot, hash, name);
        }
    }

  private:
    static constexpr std::size_t kLongest = 64;
    static constexpr std::size_t kMost = 4096;
    static constexpr int kSlotBits = 13;  // twice kMost: the search for a name stays short
    static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
    static constexpr int kShift = 64 - kSlotBits;

    py::object keep(KeptStr& slot, std::uint64_t hash, std::string_view name) {
        py::object made = new_str(name);
        if (kept_ < kMost && KeptStr::can_keep(made.ptr())) {
            PyUnicode_InternInPlace(&made.ptr());
            slot = {hash, made.inc_ref().ptr()};
            ++kept_;
        }
        return made;
    }

    std::vector<KeptStr> slots_ = std::vector<KeptStr>(kSlots);
    std::size_t kept_ = 0;
};

py::object member_name(std::string_view name) {
    static auto* names = new MemberNames();  // never destroyed: its strs outlive the interpreter
    return names->get(name);
}

// Python strs of short string values that recur (roles, tool names, empty or repeated answers),
// shared by every value converted in the process: a str is immutable, so one object serves every
// place that holds its text. One str per slot; a text takes the slot over when it is also the
// last text that missed there, so texts seen once (ids, questions) never push out those that
// recur. A miss costs a hash and a store. Used under the GIL.
class RecurringStrs {
  public:
    // The kept str of `text`, or one `make` makes.
    template <class Make>
    py::object get(std::string_view text, Make make) {
        if (text.size() > kLongest) return make(text);
        const std::uint64_t hash = short_text_hash(text);
        Slot& slot = slots_[hash >> kShift];
        if (slot.kept.holds(hash, text)) return slot.kept.get();
        py::object made = make(text);
        if (slot.missed != hash) {
            slot.missed = hash;
        } else if (KeptStr::can_keep(made.ptr())) {
            Py_XDECREF(slot.kept.str);
            slot.kept = {hash, made.inc_ref().ptr()};
        }
        return made;
    }

  private:
    static constexpr std::size_t kLongest = 64;
    static constexpr int kSlotBits = 12;
    static constexpr int kShift = 64 - kSlotBits;

    struct Slot {
        KeptStr kept;
        std::uint64_t missed = 0;  // the hash of the text that missed here last
    };
    std::vector<Slot> slots_ = std::vector<Slot>(std::size_t{1} << kSlotBits);
};

RecurringStrs& recurring_strs() {
    static auto* strs = new RecurringStrs();  // never destroyed, as the member names
    return *strs;
}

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

void set_member(const py::object& dict, std::string_view name, const py::object& value) {
    if (PyDict_SetItem(dict.ptr(), member_name(name).ptr(), value.ptr()) != 0)
        throw py::error_already_set();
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
        case json::value_t::string:
            return recurring_strs().get(value.get_ref<const std::string&>(), new_str);
        case json::value_t::array: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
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
        default:
            return py::none();
    }
}

// The Python value of a compact value (graph/compact_json.hpp), read from `reader`.
py::object compact_to_python_at(graph::compact::Reader& reader, int depth,
                                const Containers& containers) {
    using graph::compact::Tag;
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
            return recurring_strs().get(reader.string(), new_ascii_str);
        case Tag::Array: {
            if (depth >= kMaxJsonDepth) throw_too_deep();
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
                const std::string_view name = reader.string();
                set_member(dict, name, compact_to_python_at(reader, depth + 1, containers));
            }
            return dict;
        }
    }
    return py::none();
}

// New plain containers over the same leaves as `shared`, an element's read-only value that
// state.get handed out: strs and numbers are immutable, so only the containers are made again.
py::object plain_copy_at(PyObject* shared, int depth) {
    if (PyDict_Check(shared)) {
        if (depth >= kMaxJsonDepth) throw_too_deep();
        // A plain dict of the same members, copied in one piece; then the containers among them,
        // the shared read-only ones, are replaced by copies of their own.
        auto dict = new_reference(PyDict_Copy(shared));
        Py_ssize_t position = 0;
        PyObject* name = nullptr;
        PyObject* member = nullptr;
        while (PyDict_Next(shared, &position, &name, &member)) {
            if (!PyDict_Check(member) && !PyList_Check(member)) continue;
            if (PyDict_SetItem(dict.ptr(), name, plain_copy_at(member, depth + 1).ptr()) != 0)
                throw py::error_already_set();
        }
        return dict;
    }
    if (PyList_Check(shared)) {
        if (depth >= kMaxJsonDepth) throw_too_deep();
        const Py_ssize_t size = PyList_GET_SIZE(shared);
        auto list = new_reference(PyList_New(size));
        for (Py_ssize_t i = 0; i < size; ++i)
            PyList_SET_ITEM(list.ptr(), i,
                            plain_copy_at(PyList_GET_ITEM(shared, i), depth + 1).release().ptr());
        return list;
    }
    return py::reinterpret_borrow<py::object>(shared);
}

// What shared_element_to_python keeps of the element (a py::object), if anything.
PyObject* shared_read_of(const graph::ChannelElement& element) {
    const auto* held = static_cast<const py::object*>(element.converted.get());
    return held ? held->ptr() : nullptr;
}

py::object element_to_python(const graph::ChannelElement& element, int depth,
                             const Containers& containers) {
    if (!containers.dict_type) {
        if (PyObject* shared = shared_read_of(element)) return plain_copy_at(shared, depth);
    }
    if (element.compact().empty()) return json_to_python_at(element.value(), depth, containers);
    graph::compact::Reader reader(element.compact());
    return compact_to_python_at(reader, depth, containers);
}

// The channel value of a member of a dict at depth 0: a list or tuple becomes an array of an
// element per item, anything else one element. An array is made a chunk at a time.
graph::ChannelValue python_to_channel_value(PythonWalk<CompactSink>& walk, CompactSink& sink,
                                            PyObject* value) {
    if (PyList_Check(value) || PyTuple_Check(value)) {
        constexpr std::size_t kChunkSize = graph::ChannelValue::kChunkSize;
        graph::ChannelValue::Chunks full_chunks;
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value))
            full_chunks.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(value)) /
                                kChunkSize);
        std::vector<graph::SharedElement> chunk;
        chunk.reserve(kChunkSize);
        walk.walk_items(value, 1, [&](PyObject* item) {
            walk.walk(item, 2);
            if (sink.end_value() < kChunkSize) return;
            sink.take_elements(chunk);
            full_chunks.push_back(graph::ChannelValue::full_chunk(std::exchange(chunk, {})));
            chunk.reserve(kChunkSize);
        });
        sink.take_elements(chunk);
        return {std::move(full_chunks), std::move(chunk)};
    }
    walk.walk(value, 1);
    graph::SharedElement element = sink.take_element();
    // The module's chat lists become arrays too: kept as JSON, as a channel keeps an array.
    if (static_cast<graph::compact::Tag>(element->compact().front()) == graph::compact::Tag::Array)
        return graph::ChannelValue(element->value());
    return graph::ChannelValue(std::move(element));
}

}  // namespace

json python_to_json(py::handle object) {
    JsonSink sink;
    PythonWalk<JsonSink>(sink).walk(object.ptr(), 0);
    return sink.take();
}

std::map<std::string, graph::ChannelValue> python_to_channel_values(const py::dict& values) {
    CompactSink sink;
    PythonWalk<CompactSink> walk(sink);
    std::map<std::string, graph::ChannelValue> channels;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values.ptr(), &position, &key, &value)) {
        auto key_ref = py::reinterpret_borrow<py::object>(key);
        auto value_ref = py::reinterpret_borrow<py::object>(value);
        std::string channel(PyUnicode_CheckExact(key) ? utf8_view(key)
                                                      : utf8_view(str_of(key).ptr()));
        channels.insert_or_assign(std::move(channel),
                                  python_to_channel_value(walk, sink, value_ref.ptr()));
    }
    return channels;
}

py::object json_to_python(const json& value) { return json_to_python_at(value, 0, Containers{}); }

py::object channel_value_to_new_python(const graph::ChannelValue& value, int depth) {
    if (!value.is_array()) return element_to_python(*value.scalar(), depth, Containers{});
    if (depth >= kMaxJsonDepth) throw_too_deep();
    auto list = new_reference(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t i = 0;
    value.for_each_element([&](const graph::SharedElement& element) {
        auto converted = element_to_python(*element, depth + 1, Containers{});
        PyList_SET_ITEM(list.ptr(), i++, converted.release().ptr());
    });
    return list;
}

PyObject* shared_element_to_python(const graph::ChannelElement& element) {
    if (!element.converted)
        element.converted = hold_py(element_to_python(element, 0, read_only_containers()));
    return shared_read_of(element);
}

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
    if (!channels) return json_to_python(values.to_json());
    auto dict = Containers{}.new_dict(channels->size());
    for (const auto& [name, value] : *channels)
        set_member(dict, name, channel_value_to_new_python(value, 1));
    return dict;
}

}  // namespace brindlax::pybind
