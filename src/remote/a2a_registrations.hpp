#pragma once

// The registration steps of init_a2a, in the files beside this one, in the order init_a2a calls
// them.

#include "brindlax/pybind/init.hpp"

namespace brindlax::pybind {

// WireDialect, TaskState and Role.
void bind_a2a_enums(py::module_& a2a);
// Part, Message, Artifact, TaskStatus and Task.
void bind_a2a_task_records(py::module_& a2a);
// MessageSendConfiguration, MessageSendParams, TaskStatusUpdateEvent, TaskArtifactUpdateEvent
// and StreamEvent with its Type.
void bind_a2a_send_records(py::module_& a2a);
// AgentInterface and AgentCard.
void bind_a2a_card_records(py::module_& a2a);
void bind_a2a_client(py::module_& a2a);

}  // namespace brindlax::pybind
