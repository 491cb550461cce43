// Python values into the engine: its JSON value, or a run's channel values in compact form.

#include <Python.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/compact_json.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "python_values.hpp"
#include "python_walk.hpp"
#include "python_walk_sinks.hpp"

namespace brindlax::pybind::conversion {

namespace {

// Converts each element with `convert` and collects the results in order; an empty list gives an
// empty JSON array, not null.
template <class List, class Convert>
json list_to_json(const List& list, Convert convert) {
    json result = json::array();
    for (const auto& value : list) result.push_back(convert(value));
    return result;
}

// The channel value of a member of a dict at depth 0: a list or tuple becomes an array of an
// element per item, anything else one element. An array is made a chunk at a time.
graph::ChannelValue python_to_channel_value(PythonWalk<CompactSink>& walk, CompactSink& sink,
                                            PyObject* value) {
    // Each item is walked at depth 2 into the shared sink. Once the sink holds kChunkSize finished
    // elements, they move into a full chunk. For example, if kChunkSize were 4, ten items would
    // give two full chunks of four and a last chunk of two.
    if (PyList_Check(value) || PyTuple_Check(value)) {
        constexpr std::size_t kChunkSize = graph::ChannelValue::kChunkSize;
        graph::ChannelValue::Chunks full_chunks;
        // The size is read only for an exact list or tuple, and the reservation counts full chunks
        // only: ten items with chunks of 4 reserve 2.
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
        // The items left over, possibly none, form the last, partial chunk.
        sink.take_elements(chunk);
        return {std::move(full_chunks), std::move(chunk)};
    }
    // Any other value is walked at depth 1 as a single element and taken out of the sink at once,
    // so the sink is empty for the next channel.
    walk.walk(value, 1);
    graph::SharedElement element = sink.take_element();
    // The module's chat lists become arrays too: kept as JSON, as a channel keeps an array.
    if (static_cast<graph::compact::Tag>(element->compact().front()) == graph::compact::Tag::Array)
        return graph::ChannelValue(element->value());
    return graph::ChannelValue(std::move(element));
}

}  // namespace

// The bound chat types are tried in this order, subclasses included. The result is nothing when
// none matches, so a caller can fall back to another conversion.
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

}  // namespace brindlax::pybind::conversion

namespace brindlax::pybind {

using conversion::CompactSink;
using conversion::JsonSink;
using conversion::python_to_channel_value;
using conversion::PythonWalk;
using conversion::str_of;
using conversion::utf8_view;

// Walks from depth 0 into a fresh JsonSink and hands back the value it built.
json python_to_json(py::handle object) {
    JsonSink sink;
    PythonWalk<JsonSink>(sink).walk(object.ptr(), 0);
    return sink.take();
}

// One sink and one walk serve every channel, since each value is taken out of the sink before the
// next key. Two keys with the same str text leave the later one in dict order.
std::map<std::string, graph::ChannelValue> python_to_channel_values(const py::dict& values) {
    CompactSink sink;
    PythonWalk<CompactSink> walk(sink);
    std::map<std::string, graph::ChannelValue> channels;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(values.ptr(), &position, &key, &value)) {
        // Owned references keep the key and value alive while they are converted.
        auto key_ref = py::reinterpret_borrow<py::object>(key);
        auto value_ref = py::reinterpret_borrow<py::object>(value);
        std::string channel(PyUnicode_CheckExact(key) ? utf8_view(key)
                                                      : utf8_view(str_of(key).ptr()));
        channels.insert_or_assign(std::move(channel),
                                  python_to_channel_value(walk, sink, value_ref.ptr()));
    }
    return channels;
}

}  // namespace brindlax::pybind
