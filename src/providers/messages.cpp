// ProviderMessage and the views over what only the engine attaches to a message. A message owns
// its parts: they are copied in when assigned and copied out on every read.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "brindlax/pybind/sdk_json.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "llm_registrations.hpp"
#include "native_views.hpp"
#include "qarn/message.hpp"

namespace brindlax::pybind {
namespace {

// NativeReplay exposes only the payload's complete flag. No other part of the payload has a Python
// accessor here.
void bind_native_replay(py::module_& module) {
    py::class_<NativeReplayView>(module, "NativeReplay")
        .def("__repr__", repr_showing({"complete"}))
        .def_property_readonly("complete",
                               [](const NativeReplayView& view) { return view.payload->complete; });
}

void bind_native_context(py::module_& module) {
    py::class_<NativeContextView>(module, "NativeContext")
        .def("__repr__", repr_showing({"model", "family", "replay_eligible"}))
        .def_property_readonly("model",
                               [](const NativeContextView& view) { return view.context->model; })
        .def_property_readonly(
            "family",
            [](const NativeContextView& view) {
                // The family enum is turned into its name text, so NativeContext.family reads as a
                // Python str and not as an enum member.
                return std::string(qarn::NativeContext::family_name(view.context->family));
            })
        .def_property_readonly("replay_eligible", [](const NativeContextView& view) {
            return view.context->replay_eligible;
        });
}

// This is the constructor body for ProviderMessage. pybind11 converts role, parts and id into
// these by-value parameters, and they are then moved into the new message, so the Python list of
// parts is copied only once.
qarn::Message make_message(qarn::Role role, std::vector<qarn::Part> parts, std::string id) {
    qarn::Message message;
    message.id = std::move(id);
    message.role = role;
    message.parts = std::move(parts);
    return message;
}

py::object native_replay(const qarn::Message& message) {
    // A message without a native payload reads as None, not as an empty NativeReplay.
    if (!message.native) return py::none();
    // Each read wraps the same payload in a new NativeReplay object.
    return py::cast(NativeReplayView{message.native});
}

void bind_message(py::module_& module) {
    py::class_<qarn::Message> cls(module, "ProviderMessage");
    cls.def("__repr__", repr_showing({"id", "role", "parts"}));
    // With these defaults, ProviderMessage() is an Assistant message with no parts and an empty
    // id. Because role comes first, ProviderMessage(ProviderRole.User, parts) also works
    // positionally.
    cls.def(py::init(&make_message), py::arg("role") = qarn::Role::Assistant,
            py::arg("parts") = std::vector<qarn::Part>{}, py::arg("id") = "")
        .def_readwrite("id", &qarn::Message::id)
        .def_readwrite("role", &qarn::Message::role)
        .def_property(
            "parts", [](const qarn::Message& message) { return message.parts; },
            [](qarn::Message& message, std::vector<qarn::Part> parts) {
                // The getter returns a copy, so message.parts.append(part) in Python changes only
                // that copy and leaves the message as it was. Assigning a whole list through this
                // setter is the way to change a message's parts.
                message.parts = std::move(parts);
            })
        .def_property_readonly("native", &native_replay);
    // wire_output is readable from Python but has no setter.
    def_sdk_json_readonly(cls, "wire_output", &qarn::Message::wire_output);
}

}  // namespace

void bind_messages(py::module_& module) {
    bind_native_replay(module);
    bind_native_context(module);
    bind_message(module);
}

}  // namespace brindlax::pybind
