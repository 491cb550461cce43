// Checkpoint records as plain, mutable Python values. Each Python object owns its record;
// every read of a string, list, dict or JSON field returns a new Python object.

#include <pybind11/stl.h>

#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::Checkpoint;
using graph::CheckpointPhase;
using graph::PendingWrite;

void bind_checkpoint_phase(py::module_& module) {
    py::enum_<CheckpointPhase>(module, "CheckpointPhase")
        .value("Before", CheckpointPhase::Before)
        .value("After", CheckpointPhase::After)
        .value("Completed", CheckpointPhase::Completed)
        .value("NodeInterrupt", CheckpointPhase::NodeInterrupt)
        .value("Updated", CheckpointPhase::Updated);
}

void bind_checkpoint(py::module_& module) {
    py::class_<Checkpoint> cls(module, "Checkpoint");
    cls.def("__repr__", repr_showing({"id", "thread_id", "step", "current_node", "next_nodes"}));
    cls.def(py::init<>())
        .def_readwrite("id", &Checkpoint::id)
        .def_readwrite("thread_id", &Checkpoint::thread_id);
    cls.def_property(
        "channel_values",
        [](const Checkpoint& checkpoint) {
            return checkpoint_values_to_python(checkpoint.channel_values);
        },
        [](Checkpoint& checkpoint, const py::object& values) {
            checkpoint.channel_values = python_to_json(values);
        });
    def_json_member(cls, "channel_versions", &Checkpoint::channel_versions);
    cls.def_readwrite("parent_id", &Checkpoint::parent_id)
        .def_readwrite("current_node", &Checkpoint::current_node)
        .def_readwrite("next_nodes", &Checkpoint::next_nodes)
        // By value: a phase read earlier must not follow later writes to the record.
        .def_property(
            "interrupt_phase",
            [](const Checkpoint& checkpoint) { return checkpoint.interrupt_phase; },
            [](Checkpoint& checkpoint, CheckpointPhase phase) {
                checkpoint.interrupt_phase = phase;
            })
        .def_readwrite("barrier_state", &Checkpoint::barrier_state);
    def_json_member(cls, "metadata", &Checkpoint::metadata);
    cls.def_readwrite("step", &Checkpoint::step)
        .def_readwrite("timestamp", &Checkpoint::timestamp)
        .def_readwrite("schema_version", &Checkpoint::schema_version)
        .def_static("generate_id", &Checkpoint::generate_id);
}

void bind_pending_write(py::module_& module) {
    py::class_<PendingWrite> cls(module, "PendingWrite");
    cls.def("__repr__",
            repr_showing({"task_id", "node_name", "step", "writes", "command", "sends"}));
    cls.def(py::init<>())
        .def_readwrite("task_id", &PendingWrite::task_id)
        .def_readwrite("task_path", &PendingWrite::task_path)
        .def_readwrite("node_name", &PendingWrite::node_name);
    def_json_member(cls, "writes", &PendingWrite::writes);
    def_json_member(cls, "command", &PendingWrite::command);
    def_json_member(cls, "sends", &PendingWrite::sends);
    cls.def_readwrite("step", &PendingWrite::step)
        .def_readwrite("timestamp", &PendingWrite::timestamp);
}

}  // namespace

void bind_checkpoint_records(py::module_& module) {
    bind_checkpoint_phase(module);
    bind_checkpoint(module);
    bind_pending_write(module);
}

}  // namespace brindlax::pybind
