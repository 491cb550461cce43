// RunStatus and RunResult: how a run ended, read-only. Every read converts again and returns a
// new object, except `usage`, a view that keeps its RunResult alive.

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "brindlax/graph/run_result.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::RunResult;
using graph::RunStatus;

constexpr const char* kRunResultDoc =
    "Run completion record: serialized final state, interrupt info, checkpoint id, and execution "
    "trace.";
constexpr const char* kMaxStepsExhaustedDoc =
    "True when max_steps stopped execution while runnable work remained.";
constexpr const char* kUsageDoc =
    "Actual nullable cumulative provider reports, not conservative reservations.";

void bind_run_status(py::module_& module) {
    // Bound without export_values, so each status is reached only as RunStatus.Completed and so
    // on.
    py::enum_<RunStatus>(module, "RunStatus")
        .value("Completed", RunStatus::Completed)
        .value("Interrupted", RunStatus::Interrupted)
        .value("StepLimit", RunStatus::StepLimit)
        .value("SafePoint", RunStatus::SafePoint);
}

// The final state as a new dict, each channel converted where its value is, in the order of the
// whole JSON object (names sorted, the marker among them).
py::object output_to_python(const graph::RunOutput& output) {
    // A null channels() means the output holds no per-channel values, so its whole JSON form is
    // converted in one go.
    const auto* channels = output.channels();
    if (!channels) return json_to_python(output.to_json());
    py::dict converted;
    // A null marker adds no marker key at all.
    const bool has_marker = !output.marker().is_null();
    bool marker_added = false;
    const auto add_marker = [&] {
        converted[graph::MARKER_KEY] = json_to_python(output.marker());
        marker_added = true;
    };
    for (const auto& [name, value] : *channels) {
        // Channels come in sorted name order, so the marker is inserted just before the first name
        // that sorts after MARKER_KEY. With channels a and z and a marker key sorting between
        // them, the dict's order is a, marker, z, the same as the JSON object's.
        if (has_marker && !marker_added && name > graph::MARKER_KEY) add_marker();
        converted[py::str(name)] = channel_value_to_new_python(value, 1);
    }
    // Reached when every channel name sorts before the marker key, or when there are no channels;
    // the marker then goes last.
    if (has_marker && !marker_added) add_marker();
    return converted;
}

void bind_run_result(py::module_& module) {
    // The lambdas return their members by value, so each read of execution_trace, native_messages
    // or provider_outcomes gives a new Python object that can be changed without touching the
    // result.
    py::class_<RunResult>(module, "RunResult", kRunResultDoc)
        .def("__repr__", repr_showing({"status", "output", "interrupted", "interrupt_value",
                                       "execution_trace"}))
        .def(py::init<>())
        .def_property_readonly(
            "output", [](const RunResult& result) { return output_to_python(result.output); })
        .def_property_readonly("max_steps_exhausted", &RunResult::max_steps_exhausted,
                               kMaxStepsExhaustedDoc)
        .def_readonly("interrupted", &RunResult::interrupted)
        .def_readonly("interrupt_node", &RunResult::interrupt_node)
        .def_property_readonly(
            "interrupt_value",
            [](const RunResult& result) { return json_to_python(result.interrupt_value); })
        .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
        .def_property_readonly("execution_trace",
                               [](const RunResult& result) { return result.execution_trace; })
        .def_property_readonly("native_messages",
                               [](const RunResult& result) { return result.native_messages; })
        .def_property_readonly("provider_outcomes",
                               [](const RunResult& result) { return result.provider_outcomes; })
        .def_readonly("usage", &RunResult::usage, kUsageDoc)
        .def_property_readonly("status", &RunResult::status)
        .def_property_readonly("safe_point_reached", &RunResult::safe_point_reached);
}

}  // namespace

void bind_run_results(py::module_& module) {
    // The enum is bound before RunResult, whose status property returns it.
    bind_run_status(module);
    bind_run_result(module);
}

}  // namespace brindlax::pybind
