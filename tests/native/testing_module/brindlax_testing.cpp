// _brindlax_testing: a test-only extension module that makes the records only the engine makes
// (usage, errors, stop reasons, completions, failures, outcomes, native providers and tools, node
// inputs, run records, graph runs, tool gate verdicts, hook journals, a scripted artifact provider,
// the context engine's own calls), so the Python tests can look at them through the real classes
// of _brindlax. It registers no class of its own: every value it returns is converted by the
// classes _brindlax registered. Built with the C++ tests, never installed.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brindlax/pybind/provider_outcome.hpp"
#include "context_probe.hpp"
#include "graph_runs.hpp"
#include "hook_probe.hpp"
#include "qarn/json.hpp"
#include "qarn/outcome.hpp"
#include "test_artifacts.hpp"
#include "test_events.hpp"
#include "test_node_views.hpp"
#include "test_program_records.hpp"
#include "test_providers.hpp"
#include "test_tools.hpp"
#include "tool_gate_probe.hpp"

namespace py = pybind11;

namespace {

using OptionalCount = std::optional<qarn::Count>;

// Parses the JSON text under the wire limits into a shared document. An absent text gives a null
// document, which callers store as is.
qarn::SharedDocument document(const std::optional<std::string>& json_text) {
    if (!json_text) return nullptr;
    return std::make_shared<const qarn::json::Document>(
        qarn::json::parse(*json_text, qarn::json::kWireLimits));
}

// Builds a Usage from keyword arguments. Conflicts arrive as counter and detail string pairs and
// are appended in the order given.
qarn::Usage make_usage(OptionalCount input_total, OptionalCount output_total, OptionalCount total,
                       OptionalCount provider_reported_total, OptionalCount input_uncached,
                       OptionalCount cache_read, OptionalCount cache_write, OptionalCount reasoning,
                       std::map<std::string, qarn::Count> extra, qarn::UsageStage stage,
                       qarn::UsageQuality quality,
                       const std::vector<std::pair<std::string, std::string>>& conflicts) {
    // Designated initializers must follow the declaration order of qarn::Usage's members, so this
    // list has to change if that order does.
    qarn::Usage usage{.input_total = input_total,
                      .output_total = output_total,
                      .total = total,
                      .provider_reported_total = provider_reported_total,
                      .input_uncached = input_uncached,
                      .cache_read = cache_read,
                      .cache_write = cache_write,
                      .reasoning = reasoning,
                      .extra = std::move(extra),
                      .stage = stage,
                      .quality = quality,
                      .conflicts = {}};
    for (const auto& [counter, detail] : conflicts) usage.conflicts.push_back({counter, detail});
    return usage;
}

qarn::Error make_error(qarn::ErrorKind kind, std::string safe_message, qarn::RetryClass retry_class,
                       qarn::RetrySafety retry_safety, std::int32_t http_status,
                       std::string vendor_code, std::optional<std::int64_t> retry_after_ms,
                       std::optional<qarn::AttemptEvidence> attempt) {
    // retry_after_ms starts empty and an absent attempt becomes a default AttemptEvidence. For
    // example, retry_after_ms=250 then becomes std::chrono::milliseconds(250).
    qarn::Error error{.kind = kind,
                      .safe_message = std::move(safe_message),
                      .retry_class = retry_class,
                      .retry_safety = retry_safety,
                      .http_status = http_status,
                      .vendor_code = std::move(vendor_code),
                      .retry_after_ms = std::nullopt,
                      .attempt = attempt.value_or(qarn::AttemptEvidence{})};
    if (retry_after_ms) error.retry_after_ms = std::chrono::milliseconds(*retry_after_ms);
    return error;
}

void def_usage(py::module_& module) {
    module.def(
        "count",
        [](std::uint64_t value, qarn::Evidence evidence) {
            return qarn::Count{value, evidence};
        },
        py::arg("value"), py::arg("evidence") = qarn::Evidence::Reported);
    // Every argument is keyword-only and omitted counters stay None. For example,
    // usage(total=count(9)) gives a Final, Consistent usage with only total set and no extras or
    // conflicts.
    module.def("usage", &make_usage, py::kw_only(), py::arg("input_total") = py::none(),
               py::arg("output_total") = py::none(), py::arg("total") = py::none(),
               py::arg("provider_reported_total") = py::none(),
               py::arg("input_uncached") = py::none(), py::arg("cache_read") = py::none(),
               py::arg("cache_write") = py::none(), py::arg("reasoning") = py::none(),
               py::arg("extra") = py::dict(), py::arg("stage") = qarn::UsageStage::Final,
               py::arg("quality") = qarn::UsageQuality::Consistent,
               py::arg("conflicts") = py::list());
}

void def_call_reports(py::module_& module) {
    module.def(
        "attempt",
        [](bool request_may_have_left, std::int64_t request_body_bytes, bool response_head_seen,
           std::uint32_t transport_internal_resends, std::uint32_t attempts,
           bool prior_usage_unknown) {
            return qarn::AttemptEvidence{.request_may_have_left = request_may_have_left,
                                         .request_body_bytes = request_body_bytes,
                                         .response_head_seen = response_head_seen,
                                         .transport_internal_resends = transport_internal_resends,
                                         .attempts = attempts,
                                         .prior_usage_unknown = prior_usage_unknown};
        },
        py::kw_only(), py::arg("request_may_have_left") = false, py::arg("request_body_bytes") = 0,
        py::arg("response_head_seen") = false, py::arg("transport_internal_resends") = 0,
        py::arg("attempts") = 0, py::arg("prior_usage_unknown") = false);
    // kind is the only positional argument. The rest default to RetryClass::Never,
    // PossiblyAccepted, status 0, an empty vendor code, and no retry delay or attempt evidence.
    module.def("error", &make_error, py::arg("kind"), py::kw_only(), py::arg("safe_message") = "",
               py::arg("retry_class") = qarn::RetryClass::Never,
               py::arg("retry_safety") = qarn::RetrySafety::PossiblyAccepted,
               py::arg("http_status") = 0, py::arg("vendor_code") = "",
               py::arg("retry_after_ms") = py::none(), py::arg("attempt") = py::none());
    module.def(
        "stop_reason",
        [](qarn::StopKind kind, std::string raw, std::optional<std::string> sequence,
           const std::optional<std::string>& details) {
            // details, when given, is JSON text parsed into the stop reason's details document;
            // otherwise that document is null.
            return qarn::StopReason{kind, std::move(raw), std::move(sequence), document(details)};
        },
        py::arg("kind"), py::kw_only(), py::arg("raw") = "", py::arg("sequence") = py::none(),
        py::arg("details") = py::none());
    module.def(
        "raw_wire",
        [](std::string type, const std::optional<std::string>& payload) {
            // The payload, when given, is parsed as JSON text; otherwise the raw wire event
            // carries a null document.
            return qarn::RawWire{std::move(type), document(payload)};
        },
        py::arg("type"), py::kw_only(), py::arg("payload") = py::none());
}

void def_completions(py::module_& module) {
    module.def(
        "completion",
        [](std::vector<qarn::Message> messages, std::optional<qarn::StopReason> stop,
           std::optional<qarn::Usage> usage, const std::optional<std::string>& wire_envelope,
           std::optional<qarn::AttemptEvidence> attempt, std::vector<qarn::RawWire> raw_events) {
            // Omitted stop, usage and attempt fall back to default-constructed records, and an
            // omitted wire envelope gives a null document. completion() with no arguments
            // therefore yields an empty Completion.
            return qarn::Completion{std::move(messages),
                                    stop.value_or(qarn::StopReason{}),
                                    usage.value_or(qarn::Usage{}),
                                    document(wire_envelope),
                                    attempt.value_or(qarn::AttemptEvidence{}),
                                    std::move(raw_events)};
        },
        py::kw_only(), py::arg("messages") = py::list(), py::arg("stop") = py::none(),
        py::arg("usage") = py::none(), py::arg("wire_envelope") = py::none(),
        py::arg("attempt") = py::none(), py::arg("raw_events") = py::list());
    module.def(
        "partial_completion",
        [](std::vector<qarn::Message> messages, std::optional<qarn::Usage> usage,
           std::optional<qarn::StopReason> stop, const std::optional<std::string>& wire_envelope,
           std::vector<qarn::RawWire> raw_events) {
            // Unlike completion, the stop reason here stays optional and is passed through as
            // given.
            return qarn::PartialCompletion{std::move(messages), usage.value_or(qarn::Usage{}),
                                           std::move(stop), document(wire_envelope),
                                           std::move(raw_events)};
        },
        py::kw_only(), py::arg("messages") = py::list(), py::arg("usage") = py::none(),
        py::arg("stop") = py::none(), py::arg("wire_envelope") = py::none(),
        py::arg("raw_events") = py::list());
    module.def(
        "failure",
        [](qarn::Error error, std::optional<qarn::PartialCompletion> partial) {
            // Without partial, the failure carries a default PartialCompletion.
            return qarn::Failure{std::move(error), partial.value_or(qarn::PartialCompletion{})};
        },
        py::arg("error"), py::kw_only(), py::arg("partial") = py::none());
}

// Outcomes go through the ProviderOutcome caster both ways, as every binding unit's do.
void def_outcomes(py::module_& module) {
    module.def(
        "outcome",
        [](std::optional<std::variant<qarn::Completion, qarn::Failure>> result)
            -> qarn::SharedOutcome {
            // None gives a null SharedOutcome. Otherwise the completion or failure is moved into a
            // new shared outcome.
            if (!result) return nullptr;
            return std::make_shared<const qarn::Outcome>(std::move(*result));
        },
        py::arg("result"));
    module.def(
        "same_outcome",
        [](const qarn::SharedOutcome& first, const qarn::SharedOutcome& second) {
            // Compares the shared pointers, not the outcomes' contents. It is true only when both
            // arguments came back from the caster as the same outcome object.
            return first == second;
        },
        py::arg("first"), py::arg("second"));
}

}  // namespace

PYBIND11_MODULE(_brindlax_testing, module) {
    // The classes this module hands out are those of _brindlax.
    py::module_::import("brindlax_engine._brindlax");
    def_usage(module);
    def_call_reports(module);
    def_completions(module);
    def_outcomes(module);
    // These calls and the ones after them each add their own functions to this same module object.
    def_test_providers(module);
    def_test_events(module);
    def_graph_runs(module);
    def_test_node_views(module);
    def_test_tools(module);
    def_tool_gate_probe(module);
    def_hook_probe(module);
    def_test_program_records(module);
    def_test_artifacts(module);
    def_context_probe(module);
}
