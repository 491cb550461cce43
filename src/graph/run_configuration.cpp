// What a caller settles before a run: RetryPolicy, CacheScope, RunMetadata and RunConfig. Each
// Python object owns its record. Value fields are copied in and out on every access; a shared
// field reads as the Python object that already wraps the shared engine object.

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/node_cache.hpp"
#include "brindlax/graph/run_config.hpp"
#include "brindlax/pybind/deadline.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_observer.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "qarn/native_archive.hpp"
#include "registrations.hpp"
#include "run_metadata.hpp"

namespace brindlax::pybind {
namespace {

using graph::CacheScope;
using graph::CancelToken;
using graph::RetryPolicy;
using graph::RunConfig;
using graph::RunMetadata;
using graph::StreamMode;

constexpr const char* kRetryPolicyDoc =
    "Runtime retry policy. It can be installed after compile and overridden per node; "
    "graph-definition retry_policy remains the declarative default.";
// The binding exposes no timeout_ms to read back. has_deadline, set_timeout_ms and clear_deadline
// are its only handles on the deadline.
constexpr const char* kRunMetadataDoc =
    "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic "
    "deadline when assigned.";
constexpr const char* kRunConfigDoc =
    "Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), and "
    "resume_if_exists for multi-turn chat semantics.";
constexpr const char* kProviderMessagesDoc =
    "Detached full typed history snapshot; assign to replace the messages channel only.";
// Bound with def_readwrite below; the zero rule in this text is applied by the nodes that read the
// budget, not here.
constexpr const char* kModelTokenBudgetDoc =
    "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.";
constexpr const char* kResumeIfExistsDoc =
    "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream "
    "loads the latest checkpoint for thread_id (if any) and applies input on top before "
    "running. Default False preserves the historical fresh-start semantics. For HITL resume from "
    "an interrupted run, use engine.resume() instead.";
// Stored as given; this file neither checks it nor reads it back except through the property.
constexpr const char* kRequestIdDoc =
    "Names the request this run answers, the same for every attempt of it (the id a client sends "
    "again with each retry). The turn's checkpoints keep it; a run whose thread's latest "
    "checkpoint already has it stores nothing again and goes on with that turn as resume() does: "
    "it runs what is left of the turn, or nothing when the turn has ended.";
constexpr const char* kUsageDoc =
    "Optional UsageAccumulator. Leave None and the engine makes one per run; supply your own to "
    "total tokens across several runs on the same conversation.";
constexpr const char* kCancelTokenDoc =
    "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call "
    "token.cancel() from another thread to stop engine.run() at the next cancellation point.";

// A read-write property over a value member, copied out on every read. (def_readwrite would
// hand out references into the record, which outlive an assignment of the member.)
template <class Class, class Record, class Value>
void def_value_member(Class& cls, const char* name, Value Record::*member,
                      const char* doc = nullptr) {
    // The getter returns the member by value, so pybind11 wraps a fresh copy each time. The setter
    // takes Value by value and moves it in, so the assigned Python object is converted exactly
    // once, at assignment.
    cls.def_property(
        name, [member](const Record& record) { return record.*member; },
        [member](Record& record, Value value) { record.*member = std::move(value); }, doc);
}

void bind_retry_policy(py::module_& module) {
    // The names given to repr_showing match the five properties bound below.
    py::class_<RetryPolicy>(module, "RetryPolicy", kRetryPolicyDoc)
        .def("__repr__", repr_showing({"max_retries", "initial_delay_ms", "backoff_multiplier",
                                       "max_delay_ms", "jitter_pct"}))
        .def(py::init<>())
        .def_readwrite("max_retries", &RetryPolicy::max_retries)
        .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
        .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
        .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
        .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);
}

void bind_cache_scope(py::module_& module) {
    // Bound without export_values, so Python names the members only as CacheScope.Execution and
    // CacheScope.Reusable.
    py::enum_<CacheScope>(module, "CacheScope")
        .value("Execution", CacheScope::Execution)
        .value("Reusable", CacheScope::Reusable);
}

// Every argument has a default in the binding, so RunMetadata() gives empty strings, no deadline
// and an empty budget token. Passing None for budget_cancel_token also yields an empty shared_ptr.
RunMetadata make_run_metadata(const py::object& timeout_ms, std::string trace_id,
                              std::string run_id, std::string owner_scope,
                              std::shared_ptr<CancelToken> budget_cancel_token) {
    RunMetadata metadata;
    // None leaves deadline empty. Any other value is converted once, here, so per the class
    // docstring the deadline is fixed when the object is built, not when a run starts.
    if (!timeout_ms.is_none()) metadata.deadline = deadline_from_timeout_ms(timeout_ms);
    metadata.trace_id = std::move(trace_id);
    metadata.run_id = std::move(run_id);
    metadata.owner_scope = std::move(owner_scope);
    metadata.budget_cancel_token = std::move(budget_cancel_token);
    return metadata;
}

void bind_run_metadata(py::module_& module) {
    py::class_<RunMetadata> cls(module, "RunMetadata", kRunMetadataDoc);
    // has_deadline is listed because the deadline itself has no Python property to show.
    cls.def("__repr__", repr_showing({"trace_id", "run_id", "owner_scope", "has_deadline"}));
    cls.def(py::init(&make_run_metadata), py::arg("timeout_ms") = py::none(),
            py::arg("trace_id") = "", py::arg("run_id") = "", py::arg("owner_scope") = "",
            py::arg("budget_cancel_token") = py::none())
        .def_readwrite("trace_id", &RunMetadata::trace_id)
        .def_readwrite("run_id", &RunMetadata::run_id)
        .def_readwrite("owner_scope", &RunMetadata::owner_scope);
    // Reading copies the shared_ptr out, so Python gets the same token object back rather than a
    // copy of the token. Assigning None empties it.
    def_value_member(cls, "budget_cancel_token", &RunMetadata::budget_cancel_token);
    cls.def_property_readonly(
           "has_deadline",
           [](const RunMetadata& metadata) { return metadata.deadline.has_value(); })
        // Positional only: the argument has no keyword name.
        .def("set_timeout_ms",
             [](RunMetadata& metadata, const py::object& timeout_ms) {
                 // Replaces any earlier deadline with one computed at this call; clear_deadline is
                 // the only way to drop it again.
                 metadata.deadline = deadline_from_timeout_ms(timeout_ms);
             })
        .def("clear_deadline", [](RunMetadata& metadata) { metadata.deadline.reset(); });
}

// A dict's values become the channels' values straight from Python (no JSON is built for what
// the engine only keeps); anything else is converted to JSON, for the run to accept or refuse.
void set_input(RunConfig& config, const py::object& input) {
    // PyDict_Check accepts subclasses of dict as well, so their values also take the channel-value
    // route.
    if (PyDict_Check(input.ptr())) {
        config.input_values = python_to_channel_values(py::reinterpret_borrow<py::dict>(input));
        // An empty JSON object rather than null lets input_of cast json_to_python(config.input) to
        // py::dict and add the channel values to it.
        config.input = json::object();
    } else {
        // Non-dict input is converted whole; whether it is acceptable is decided later, by the
        // run.
        config.input = python_to_json(input);
        // Clearing the stale channel values sends input_of down its JSON-only branch; otherwise an
        // earlier dict's channels would still be read back.
        config.input_values.clear();
    }
}

// The input as given: new Python values on every read.
py::object input_of(const RunConfig& config) {
    // Empty input_values covers both a non-dict input and an empty dict. Both read back from the
    // JSON alone; for example, input={} is stored as {} and read as a new {}.
    if (config.input_values.empty()) return json_to_python(config.input);
    // The cast to py::dict holds because set_input always leaves config.input as an empty JSON
    // object whenever input_values is non-empty.
    py::dict input = json_to_python(config.input);
    for (const auto& [channel, value] : config.input_values)
        input[py::str(channel)] = channel_value_to_new_python(value, 1);
    return input;
}

// With the binding's defaults, RunConfig() has an empty thread_id, a dict input stored as an empty
// JSON object, max_steps 50, StreamMode.ALL, resume_if_exists False and an empty request_id.
RunConfig make_run_config(std::string thread_id, const py::object& input, std::int32_t max_steps,
                          StreamMode stream_mode, bool resume_if_exists, std::string request_id) {
    RunConfig config;
    config.thread_id = std::move(thread_id);
    // Uses set_input, the same path as the input property's setter, so construction and later
    // assignment store input alike.
    set_input(config, input);
    config.max_steps = max_steps;
    config.stream_mode = stream_mode;
    config.resume_if_exists = resume_if_exists;
    config.request_id = std::move(request_id);
    return config;
}

}  // namespace

RunMetadata run_metadata_from_python(py::handle metadata) {
    // The labels passed here only name the argument and the expected types.
    return given_as<RunMetadata>(metadata, "metadata", "a RunMetadata or None");
}

void bind_run_settings(py::module_& module) {
    bind_retry_policy(module);
    bind_cache_scope(module);
    bind_run_metadata(module);
}

void bind_run_configuration(py::module_& module) {
    py::class_<RunConfig> cls(module, "RunConfig", kRunConfigDoc);
    cls.def("__repr__", repr_showing({"thread_id", "input", "max_steps", "stream_mode",
                                      "model_token_budget", "resume_if_exists"}));
    cls.def(py::init(&make_run_config), py::arg("thread_id") = "", py::arg("input") = py::dict(),
            py::arg("max_steps") = 50, py::arg("stream_mode") = StreamMode::ALL,
            py::arg("resume_if_exists") = false, py::arg("request_id") = "")
        .def_readwrite("thread_id", &RunConfig::thread_id);
    // A property pair, not a field, so every assignment re-sorts the value into channel values or
    // JSON.
    cls.def_property("input", &input_of, &set_input);
    cls.def_readwrite("max_steps", &RunConfig::max_steps);
    // Copied on each read and write, like the other def_value_member fields below.
    def_value_member(cls, "stream_mode", &RunConfig::stream_mode);
    // Reading copies the whole history out; changing the returned object leaves the config
    // unchanged until it is assigned back.
    def_value_member(cls, "provider_messages", &RunConfig::provider_messages, kProviderMessagesDoc);
    def_value_member(cls, "native_history_archive", &RunConfig::native_history_archive);
    def_value_member(cls, "provider_outcomes", &RunConfig::provider_outcomes);
    def_value_member(cls, "provider_loop_history", &RunConfig::provider_loop_history);
    // Stored in the engine's form, built by provider_observer from the assigned Python object;
    // reading converts it back with provider_observer_to_python.
    cls.def_property(
        "on_provider_event",
        [](const RunConfig& config) {
            return provider_observer_to_python(config.on_provider_event);
        },
        [](RunConfig& config, const py::object& observer) {
            config.on_provider_event = provider_observer(observer);
        });
    // Plain def_readwrite here, unlike the def_value_member fields around it.
    cls.def_readwrite("model_token_budget", &RunConfig::model_token_budget, kModelTokenBudgetDoc)
        .def_readwrite("resume_if_exists", &RunConfig::resume_if_exists, kResumeIfExistsDoc)
        .def_readwrite("request_id", &RunConfig::request_id, kRequestIdDoc);
    // Only the shared_ptr is copied, not the accumulator, so the object a caller assigns is the
    // one later read back and shared with the run.
    def_value_member(cls, "usage", &RunConfig::usage, kUsageDoc);
    // As with usage, one token object can be assigned here and kept by the caller to cancel from
    // another thread.
    def_value_member(cls, "cancel_token", &RunConfig::cancel_token, kCancelTokenDoc);
}

}  // namespace brindlax::pybind
