// What a send carries (built by Python) and the events a streamed send reports (made only by
// the client, read only).

#include <pybind11/stl.h>

#include "a2a_members.hpp"
#include "a2a_registrations.hpp"
#include "brindlax/a2a/send_params.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {

using namespace brindlax::a2a;

namespace {

constexpr const char* kStreamEventDoc = "Owned native SSE event snapshot.";

// Every configuration field is writable, and a new configuration starts from the record's default
// values.
void bind_send_configuration(py::module_& a2a) {
    py::class_<MessageSendConfiguration>(a2a, "MessageSendConfiguration")
        .def("__repr__", repr_showing({"accepted_output_modes", "blocking", "history_length"}))
        .def(py::init<>())
        .def_readwrite("accepted_output_modes", &MessageSendConfiguration::accepted_output_modes)
        .def_readwrite("blocking", &MessageSendConfiguration::blocking)
        .def_readwrite("history_length", &MessageSendConfiguration::history_length);
}

void bind_send_params(py::module_& a2a) {
    py::class_<MessageSendParams> cls(a2a, "MessageSendParams");
    cls.def("__repr__", repr_showing({"message", "configuration"}));
    // `MessageSendParams()` starts from the record's defaults, and Python fills it by assigning
    // members.
    cls.def(py::init<>())
        // a view: params.message.parts = [...] changes the params' own message
        .def_readwrite("message", &MessageSendParams::message);
    // `params.configuration.blocking = True` changes only a copy, because configuration reads as a
    // new copy or None. Set the field on a configuration and then assign it to
    // `params.configuration` to keep the change.
    def_optional_record(cls, "configuration", &MessageSendParams::configuration);
    def_json_member(cls, "metadata", &MessageSendParams::metadata);
}

void bind_status_update(py::module_& a2a) {
    // No constructor is bound, so Python can only read these events, never create one.
    py::class_<TaskStatusUpdateEvent> cls(a2a, "TaskStatusUpdateEvent");
    cls.def("__repr__", repr_showing({"task_id", "context_id", "status", "final"}));
    cls.def_readonly("task_id", &TaskStatusUpdateEvent::task_id)
        .def_readonly("context_id", &TaskStatusUpdateEvent::context_id);
    // The status reads as a new copy, so editing it never reaches the event.
    def_copied_record(cls, "status", &TaskStatusUpdateEvent::status);
    cls.def_readonly("final", &TaskStatusUpdateEvent::final);
    def_readonly_json_member(cls, "metadata", &TaskStatusUpdateEvent::metadata);
}

void bind_artifact_update(py::module_& a2a) {
    py::class_<TaskArtifactUpdateEvent> cls(a2a, "TaskArtifactUpdateEvent");
    cls.def("__repr__",
            repr_showing({"task_id", "context_id", "artifact", "append", "last_chunk"}));
    cls.def_readonly("task_id", &TaskArtifactUpdateEvent::task_id)
        .def_readonly("context_id", &TaskArtifactUpdateEvent::context_id);
    // The artifact reads as a new copy, with no setter.
    def_copied_record(cls, "artifact", &TaskArtifactUpdateEvent::artifact);
    cls.def_readonly("append", &TaskArtifactUpdateEvent::append)
        .def_readonly("last_chunk", &TaskArtifactUpdateEvent::last_chunk);
    def_readonly_json_member(cls, "metadata", &TaskArtifactUpdateEvent::metadata);
}

void bind_stream_event(py::module_& a2a) {
    // There is no constructor here either: a stream event comes only from the client's callback.
    py::class_<StreamEvent> cls(a2a, "StreamEvent", kStreamEventDoc);
    cls.def("__repr__", repr_showing({"type", "status_update", "artifact_update", "task"}));
    cls.def_readonly("type", &StreamEvent::type);
    // Each member below reads as a new copy, and the copy lives on independently of the event it
    // came from.
    def_copied_record(cls, "status_update", &StreamEvent::status_update);
    def_copied_record(cls, "artifact_update", &StreamEvent::artifact_update);
    def_copied_record(cls, "task", &StreamEvent::task);
    cls.def("is_final", &StreamEvent::is_final);
    // The enum is nested in the class, so Python names it `StreamEvent.Type.StatusUpdate`.
    py::enum_<StreamEvent::Type>(cls, "Type")
        .value("StatusUpdate", StreamEvent::Type::StatusUpdate)
        .value("ArtifactUpdate", StreamEvent::Type::ArtifactUpdate)
        .value("Task", StreamEvent::Type::Task);
}

}  // namespace

// Binds the send configuration, the send params, the two update events and the stream event with
// its Type enum, in that order.
void bind_a2a_send_records(py::module_& a2a) {
    bind_send_configuration(a2a);
    bind_send_params(a2a);
    bind_status_update(a2a);
    bind_artifact_update(a2a);
    bind_stream_event(a2a);
}

}  // namespace brindlax::pybind
