// Reading and changing the checkpointed state of a GraphEngine's threads: get_state,
// get_state_history, update_state and fork. Each converts its arguments with the GIL held and
// releases it while the engine works with the checkpoint store, so other Python threads run while
// a database answers; a checkpoint store, reducer or condition written in Python takes the GIL
// again on this same thread. The state read is converted once the GIL is back.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <optional>
#include <string>
#include <vector>

#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/typed_objects.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::ChannelWrite;
using graph::GraphEngine;

constexpr const char* kGetStateDoc =
    "Latest serialized state for thread_id, or None if no checkpoint has been written.\n"
    "\n"
    "Soft-deprecated since 0.4 in favour of a state view, ``engine.get_state_view(thread_id)``, "
    "that exposes channels as flat attributes (``view.messages``); this module does not provide "
    "it. This raw accessor stays for callers that need the nested "
    "``{'channels': {name: {value, version}}}`` shape verbatim.";
constexpr const char* kGetStateHistoryDoc =
    "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint "
    "store or matching thread exists.";
constexpr const char* kUpdateStateDoc =
    "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint. "
    "Useful for injecting external state from a UI / REPL.\n"
    "\n"
    "``channel_writes`` accepts two shapes:\n"
    "  - ``dict``: ``{channel_name: value}`` \u2014 direct keyed form.\n"
    "  - ``list[ChannelWrite]``: ``[ChannelWrite('messages', [...])]``\n"
    "    \u2014 applied in order and preserving each write mode.\n"
    "Other types raise TypeError so a silent no-op (the pre-v0.3.2 trap) can't reoccur.";
constexpr const char* kForkDoc =
    "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.";

// None, or the state as {'channels': {name: {'value': ..., 'version': ...}}, ...}.
using SerializedState = py::typing::Optional<py::typing::Dict<py::str, JsonValue>>;

SerializedState get_state(GraphEngine& engine, const std::string& thread_id) {
    // The same as the engine's get_state gives, read from the channel values where they are:
    // its JSON would copy every element, and build and keep the JSON of each element given as
    // a Python value.
    const std::optional<graph::GraphState> state =
        without_gil<&GraphEngine::latest_state>(engine, thread_id);
    return SerializedState(state ? serialized_state_to_python(*state) : py::none());
}

std::vector<graph::Checkpoint> get_state_history(GraphEngine& engine, const std::string& thread_id,
                                                 std::int32_t limit) {
    if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
    GilReleasedForEngineCall no_gil;
    return engine.get_state_history(thread_id, limit);
}

// One list item: anything with `channel` and `value` (and optionally `mode`) attributes.
ChannelWrite channel_write_from(py::handle item) {
    if (!py::hasattr(item, "channel") || !py::hasattr(item, "value")) {
        throw py::type_error(
            "update_state: list items must be ChannelWrite (or expose .channel / .value "
            "attributes); got " +
            python_type_name(item));
    }
    ChannelWrite write;
    write.channel = given_as<std::string>(item.attr("channel"), "channel", "str");
    write.value = python_to_json(item.attr("value"));
    // None gives no Mode to refer to: pybind11 turns that into its incompatible-arguments error.
    if (py::hasattr(item, "mode")) {
        write.mode = given_as<ChannelWrite::Mode>(item.attr("mode"), "mode", "a ChannelWrite.Mode");
    }
    return write;
}

// Every write is converted before the engine sees any, so a bad item applies nothing.
std::vector<ChannelWrite> channel_writes_from(const py::object& items) {
    std::vector<ChannelWrite> writes;
    writes.reserve(py::len(items));
    for (py::handle item : items) writes.push_back(channel_write_from(item));
    return writes;
}

void update_state(GraphEngine& engine, const std::string& thread_id,
                  const py::object& channel_writes, const std::string& as_node) {
    if (PyDict_Check(channel_writes.ptr())) {
        const auto values =
            python_to_channel_values(py::reinterpret_borrow<py::dict>(channel_writes));
        GilReleasedForEngineCall no_gil;
        engine.update_state(thread_id, values, as_node);
    } else if (PyList_Check(channel_writes.ptr()) || PyTuple_Check(channel_writes.ptr())) {
        const std::vector<ChannelWrite> writes = channel_writes_from(channel_writes);
        GilReleasedForEngineCall no_gil;
        engine.update_state_writes(thread_id, writes, as_node);
    } else {
        throw py::type_error(
            "update_state: channel_writes must be a dict {channel_name: value} or a list of "
            "ChannelWrite; got " +
            python_type_name(channel_writes));
    }
}

}  // namespace

void def_state_access(GraphEngineClass& cls) {
    cls.def("get_state", &get_state, py::arg("thread_id"), kGetStateDoc)
        .def("get_state_history", &get_state_history, py::arg("thread_id"), py::arg("limit") = 100,
             kGetStateHistoryDoc)
        .def("update_state", &update_state, py::arg("thread_id"), py::arg("channel_writes"),
             py::arg("as_node") = "", kUpdateStateDoc)
        .def("fork", without_gil<&GraphEngine::fork>, py::arg("source_thread_id"),
             py::arg("new_thread_id"), py::arg("checkpoint_id") = "", kForkDoc);
}

}  // namespace brindlax::pybind
