// The artifact unit: generated-artifact requests, operations and references, and the engine's
// artifact provider with its blocking execute bridge (engine brindlax/artifact_provider.hpp).
// Records are plain values copied in and out; an enumeration or the poll policy reads as a view
// into its record. A list of artifacts, or an event's artifact, reads as copies: a view into
// storage that a later write replaces would dangle.

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/artifact_provider.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/value_repr.hpp"

namespace brindlax::pybind {
namespace {

// Docstrings for the enums and classes below. Each is passed as the third argument to py::enum_ or
// py::class_, so it becomes that type's __doc__ in Python.
constexpr const char* kExecutionModeDoc = "How a generated-artifact provider delivers its result.";
constexpr const char* kOperationStatusDoc =
    "Provider-neutral lifecycle state of a generated-artifact operation.";
constexpr const char* kEventKindDoc =
    "Incremental event kind emitted by a streaming artifact provider.";
constexpr const char* kArtifactDoc =
    "Durable reference to generated content. Bytes remain at `uri`.";
constexpr const char* kEventDoc = "One ordered streaming artifact event.";
constexpr const char* kPollPolicyDoc =
    "Bounded polling policy for one long-running artifact request.";
constexpr const char* kRequestDoc =
    "Owned request envelope for a one-shot, streaming, or long-running artifact operation.";
constexpr const char* kOperationDoc =
    "Latest or terminal result of a generated-artifact operation.";
constexpr const char* kProviderDoc =
    "Async-native engine artifact-provider interface. Concrete provider adapters own transport; "
    "this binding exposes their synchronous bridge when supplied by another Brindlax component.";

// Runs first in init_artifacts. bind_request uses ArtifactExecutionMode::OneShot as a default
// argument, and pybind11 converts default values when the function is defined, so the enum must
// exist by then.
void bind_enums(py::module_& module) {
    py::enum_<ArtifactExecutionMode>(module, "ArtifactExecutionMode", kExecutionModeDoc)
        .value("OneShot", ArtifactExecutionMode::OneShot)
        .value("Stream", ArtifactExecutionMode::Stream)
        .value("LongRunning", ArtifactExecutionMode::LongRunning);
    py::enum_<ArtifactOperationStatus>(module, "ArtifactOperationStatus", kOperationStatusDoc)
        .value("Queued", ArtifactOperationStatus::Queued)
        .value("Running", ArtifactOperationStatus::Running)
        .value("Succeeded", ArtifactOperationStatus::Succeeded)
        .value("Failed", ArtifactOperationStatus::Failed)
        .value("Cancelled", ArtifactOperationStatus::Cancelled)
        .value("TimedOut", ArtifactOperationStatus::TimedOut);
    py::enum_<ArtifactEventKind>(module, "ArtifactEventKind", kEventKindDoc)
        .value("Progress", ArtifactEventKind::Progress)
        .value("Artifact", ArtifactEventKind::Artifact)
        .value("State", ArtifactEventKind::State);
}

// Factory behind the keyword constructor of Artifact. metadata is converted to JSON once, here.
// For example, Artifact(media_type="image/png", size_bytes=2048) leaves identity and uri empty and
// stores the JSON form of an empty dict.
Artifact make_artifact(std::string identity, std::string uri, std::string media_type,
                       std::uint64_t size_bytes, const py::object& metadata) {
    Artifact artifact;
    artifact.identity = std::move(identity);
    artifact.uri = std::move(uri);
    artifact.media_type = std::move(media_type);
    artifact.size_bytes = size_bytes;
    artifact.metadata = python_to_json(metadata);
    return artifact;
}

void bind_artifact(py::module_& module) {
    py::class_<Artifact> cls(module, "Artifact", kArtifactDoc);
    cls.def("__repr__", repr_showing({"identity", "uri", "media_type", "size_bytes"}));
    // pybind11 tries the two constructors in order. Artifact() with no arguments matches
    // py::init<>() and keeps the C++ default members, while any keyword argument goes to
    // make_artifact, which always assigns metadata.
    cls.def(py::init<>())
        .def(py::init(&make_artifact), py::arg("identity") = "", py::arg("uri") = "",
             py::arg("media_type") = "", py::arg("size_bytes") = 0,
             py::arg("metadata") = py::dict())
        .def_readwrite("identity", &Artifact::identity)
        .def_readwrite("uri", &Artifact::uri)
        .def_readwrite("media_type", &Artifact::media_type)
        .def_readwrite("size_bytes", &Artifact::size_bytes);
    def_json_member(cls, "metadata", &Artifact::metadata);
}

void bind_event(py::module_& module) {
    py::class_<ArtifactEvent> cls(module, "ArtifactEvent", kEventDoc);
    cls.def("__repr__", repr_showing({"kind", "operation_id", "sequence", "artifact"}));
    cls.def(py::init<>())
        .def_readwrite("kind", &ArtifactEvent::kind)
        .def_readwrite("operation_id", &ArtifactEvent::operation_id)
        .def_readwrite("sequence", &ArtifactEvent::sequence)
        .def_property(
            "artifact", [](const ArtifactEvent& event) { return event.artifact; },
            [](ArtifactEvent& event, std::optional<Artifact> artifact) {
                // Replaces the whole optional. None clears the event's artifact, and an Artifact
                // is stored as a copy, so later edits to that Python object do not reach the
                // event.
                event.artifact = std::move(artifact);
            });
    def_json_member(cls, "data", &ArtifactEvent::data);
}

// ArtifactPollPolicy() with no arguments still matches py::init<>(), so the 60 and 1000 defaults
// apply only once a keyword is given. For example, ArtifactPollPolicy(max_attempts=5) gets a 1000
// ms interval.
ArtifactPollPolicy make_poll_policy(std::uint32_t max_attempts, std::int64_t interval_ms) {
    return ArtifactPollPolicy{max_attempts, std::chrono::milliseconds(interval_ms)};
}

void bind_poll_policy(py::module_& module) {
    py::class_<ArtifactPollPolicy>(module, "ArtifactPollPolicy", kPollPolicyDoc)
        .def("__repr__", repr_showing({"max_attempts", "interval_ms"}))
        .def(py::init<>())
        .def(py::init(&make_poll_policy), py::arg("max_attempts") = 60,
             py::arg("interval_ms") = 1000)
        .def_readwrite("max_attempts", &ArtifactPollPolicy::max_attempts)
        .def_property(
            "interval_ms",
            [](const ArtifactPollPolicy& policy) {
                // Exposes the chrono interval as a plain integer. A policy built with
                // interval_ms=250 reads back 250, and the setter below rebuilds the duration from
                // the integer, so Python never handles a duration object.
                return static_cast<std::int64_t>(policy.interval.count());
            },
            [](ArtifactPollPolicy& policy, std::int64_t interval_ms) {
                policy.interval = std::chrono::milliseconds(interval_ms);
            });
}

// Factory behind the keyword constructor. input is converted to JSON once and poll is copied.
// cancel_token is not touched, so it keeps its default until the attribute is assigned.
ArtifactRequest make_request(std::string operation, const py::object& input,
                             ArtifactExecutionMode mode, std::string idempotency_key,
                             const ArtifactPollPolicy& poll) {
    ArtifactRequest request;
    request.operation = std::move(operation);
    request.input = python_to_json(input);
    request.mode = mode;
    request.idempotency_key = std::move(idempotency_key);
    request.poll = poll;
    return request;
}

void bind_request(py::module_& module) {
    py::class_<ArtifactRequest> cls(module, "ArtifactRequest", kRequestDoc);
    cls.def("__repr__", repr_showing({"operation", "input", "mode", "idempotency_key", "poll"}));
    // The poll default is a value-initialized ArtifactPollPolicy{}, not one built by
    // make_poll_policy, so it carries the C++ defaults. The string only sets how that default
    // appears in the Python signature.
    cls.def(py::init<>())
        .def(py::init(&make_request), py::arg("operation") = "", py::arg("input") = py::dict(),
             py::arg("mode") = ArtifactExecutionMode::OneShot, py::arg("idempotency_key") = "",
             py::arg_v("poll", ArtifactPollPolicy{}, "ArtifactPollPolicy()"))
        .def_readwrite("operation", &ArtifactRequest::operation);
    def_json_member(cls, "input", &ArtifactRequest::input);
    // cancel_token is writable so Python can attach the token that execute's copy of the request
    // keeps sharing.
    cls.def_readwrite("idempotency_key", &ArtifactRequest::idempotency_key)
        .def_readwrite("mode", &ArtifactRequest::mode)
        .def_readwrite("poll", &ArtifactRequest::poll)
        .def_readwrite("cancel_token", &ArtifactRequest::cancel_token);
}

void bind_operation(py::module_& module) {
    // terminal, succeeded and failed are bound as methods, not properties, so Python calls them
    // with parentheses.
    py::class_<ArtifactOperation> cls(module, "ArtifactOperation", kOperationDoc);
    cls.def("__repr__", repr_showing({"id", "status"}));
    cls.def(py::init<>())
        .def_readwrite("id", &ArtifactOperation::id)
        .def_readwrite("status", &ArtifactOperation::status)
        .def_property(
            "artifacts", [](const ArtifactOperation& operation) { return operation.artifacts; },
            [](ArtifactOperation& operation, std::vector<Artifact> artifacts) {
                operation.artifacts = std::move(artifacts);
            });
    def_json_member(cls, "output", &ArtifactOperation::output);
    cls.def_readwrite("error_code", &ArtifactOperation::error_code)
        .def_readwrite("error_message", &ArtifactOperation::error_message)
        .def("terminal", &ArtifactOperation::terminal)
        .def("succeeded", &ArtifactOperation::succeeded)
        .def("failed", &ArtifactOperation::failed);
}

// The request is copied while the GIL is held; the copy shares its cancel token, so another
// Python thread can still cancel the running call.
ArtifactOperation execute(ArtifactProvider& provider, const ArtifactRequest& request) {
    ArtifactRequest copy = request;
    // The copy must come before no_gil is constructed, because reading the Python-bound request
    // after the GIL is released would race with other Python threads writing its fields. no_gil
    // lives until the return statement finishes, so the whole engine call runs inside its scope.
    GilReleasedForEngineCall no_gil;
    // A default-constructed ArtifactEventSink is passed, so events the provider emits during the
    // call are not relayed to Python. Only the returned ArtifactOperation is.
    return provider.execute(std::move(copy), ArtifactEventSink{});
}

void bind_provider(py::module_& module) {
    // The class is held by shared_ptr and has no constructor, so Python cannot create a provider.
    // It can only use one handed over from C++.
    py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>>(module, "ArtifactProvider",
                                                                    kProviderDoc)
        .def("get_name", &ArtifactProvider::get_name)
        .def("execute", &execute, py::arg("request"));
}

}  // namespace

// Order matters because pybind11 casts default arguments at registration. The enums come before
// bind_request, whose mode default is an enum value. bind_poll_policy also comes before it, since
// its poll default is an ArtifactPollPolicy.
void init_artifacts(py::module_& module) {
    bind_enums(module);
    bind_artifact(module);
    bind_event(module);
    bind_poll_policy(module);
    bind_request(module);
    bind_operation(module);
    bind_provider(module);
}

}  // namespace brindlax::pybind
