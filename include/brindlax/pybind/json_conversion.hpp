#pragma once

// Conversion between Python values and the engine's JSON value. Both run with the GIL held.
//
//   None <-> null, bool <-> boolean, int <-> integer (beyond 64 bits: a float), float <-> float,
//   str <-> string, dict <-> object (keys by str(key)), list/tuple -> array -> list;
//   the module's ChatMessage, ToolCall, ChatTool and their lists -> their JSON object form
//   (graph/message_json.hpp); any other Python object becomes the string str(obj).
//
// A value nested deeper than kMaxJsonDepth raises RecursionError and a container that contains
// itself raises ValueError, so no input can exhaust the native stack.
//
// Back into Python, containers are always new; short strs may be shared between conversions
// (member names and recurring short values are kept for the process: strs are immutable).

#include <pybind11/pybind11.h>

#include <map>
#include <string>

#include "brindlax/graph/channel_value.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {
class CheckpointValues;
class GraphState;
}  // namespace brindlax::graph

namespace brindlax::pybind {

namespace py = pybind11;

inline constexpr int kMaxJsonDepth = 1000;

json python_to_json(py::handle object);
// A dict of channel values as the engine's channel values, made straight from the Python values
// by the same rules, without building JSON: a list or tuple becomes an array of an element per
// item, anything else one element (graph/compact_json.hpp). Keys by str(key), the last of equal
// ones kept.
std::map<std::string, graph::ChannelValue> python_to_channel_values(const py::dict& values);
py::object json_to_python(const json& value);
// As json_to_python(value.to_json()), without building that JSON: an array's elements are
// converted one by one where they are, each into new objects the caller may change (a node's
// state.get shares its elements' converted values instead: see shared_element_to_python).
// `depth` is how deep the value sits in what is converted.
py::object channel_value_to_new_python(const graph::ChannelValue& value, int depth = 0);
// The element as Python nodes read it: converted once, with every dict and list read-only
// (brindlax_engine.read_only's ReadOnlyDict and ReadOnlyList), and the same object for every later
// read, kept in ChannelElement::converted under the GIL. A borrowed reference. Later conversions
// into new objects (channel_value_to_new_python) copy its containers and share its leaves.
PyObject* shared_element_to_python(const graph::ChannelElement& element);
// Called once, at import, with the GIL held: imports brindlax_engine.read_only for
// shared_element_to_python, so that no engine thread imports it later (a fork while a thread
// is inside that import would leave the child's first read waiting for good).
void prepare_shared_elements();
// As json_to_python(state.serialize()), reading each channel's value as
// channel_value_to_new_python does.
py::object serialized_state_to_python(const graph::GraphState& state);
// As json_to_python(values.to_json()), the same way.
py::object checkpoint_values_to_python(const graph::CheckpointValues& values);

// Binds a JSON member as a read-write property: each read returns a new Python object, each
// write converts the value; a failed conversion leaves the member as it was. `Shown` is the
// type its signature names (typed_objects.hpp).
template <class Shown = py::object, class Class, class Record>
void def_json_member(Class& cls, const char* name, json Record::*member) {
    cls.def_property(
        name, [member](const Record& record) { return Shown(json_to_python(record.*member)); },
        [member](Record& record, const py::object& value) {
            record.*member = python_to_json(value);
        });
}

// Binds a JSON member as a read-only property: each read returns a new Python object.
template <class Class, class Record>
void def_readonly_json_member(Class& cls, const char* name, json Record::*member) {
    cls.def_property_readonly(
        name, [member](const Record& record) { return json_to_python(record.*member); });
}

}  // namespace brindlax::pybind
