// Makes the program records that a program host makes, through the engine's own constructors,
// so the Python tests can read, serialize, parse and tamper with them before a host exists.

#include "test_program_records.hpp"

#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "brindlax/canonical_json.hpp"
#include "brindlax/program/program_activation.hpp"
#include "brindlax/program/program_bundle.hpp"
#include "brindlax/program/program_result.hpp"
#include "brindlax/program/program_version.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/provider_outcome.hpp"

namespace py = pybind11;
namespace program = brindlax::program;
using brindlax::json;

namespace {

// Every field is a constant, so each call builds the same bundle data through
// ProgramBundle::create. That data holds one sealed core named main, whose node a is reached from
// __start__, one executable echo, and one warning diagnostic about a node b that the core does not
// declare.
program::ProgramBundle sample_bundle() {
    program::ProgramBundleData data;
    data.source_id = "triage.js";
    data.source_hash = brindlax::canonical_digest(json("source"));
    data.compiler_build_id = "brindlax-python-program/v1";
    data.config_version = "2026-06-04";
    data.runtime_config_digest = brindlax::sha256_digest("runtime");
    data.sealing = "sealed-v1";
    data.registry_fingerprint = brindlax::sha256_digest("registry");
    data.execution_guarantee = program::ExecutionGuarantee::Recorded;
    data.program = {{"entry", "main"}, {"output", nullptr}};
    data.executables = {{program::ExecutableKind::Node, "echo", "1.0.0", "sha256:echo"}};
    data.sealed_core_definitions.push_back(program::seal_core_definition(
        "main", {{"schema_version", 1},
                 {"name", "main"},
                 {"nodes", {{"a", {{"type", "echo"}}}}},
                 {"edges", json::array({{{"from", "__start__"}, {"to", "a"}}})}}));
    data.diagnostics.push_back({"E10",
                                "cores.main.nodes.b",
                                "Node 'b' is never reached",
                                {{"line", 3}, {"column", 1}, {"value", "b"}},
                                "warning"});
    return program::ProgramBundle::create(std::move(data));
}

// The identifying fields are fixed: operation op-1, core node answer, two attempts. Only code,
// message, witness, outcome and cause come from the caller. The witness goes through
// python_to_json. A cause string becomes a stored std::runtime_error carrying that text; no cause
// leaves provider_cause empty.
program::ProgramFailure failure(std::string code, std::string message, const py::object& witness,
                                qarn::SharedOutcome outcome, std::optional<std::string> cause) {
    program::ProgramFailure made;
    made.code = std::move(code);
    made.message = std::move(message);
    made.operation_id = "op-1";
    made.core_node = "answer";
    made.attempts = 2;
    made.witness = brindlax::pybind::python_to_json(witness);
    made.provider_outcome = std::move(outcome);
    if (cause) made.provider_cause = std::make_exception_ptr(std::runtime_error(*cause));
    return made;
}

// Sets both a pending input and a pending effect on one interrupt. Only the input takes
// expires_at_unix_ms; the effect is Ambiguous and has no expiry. Their operation ids, op-2 and
// op-3, differ from the result's op-1.
program::ProgramInterrupt interrupt(std::optional<std::uint64_t> expires_at_unix_ms) {
    program::ProgramInterrupt made;
    made.core_node = "ask";
    made.value = {{"prompt", "Approve?"}};
    made.pending_input.emplace(
        program::ProgramPendingInputData{"op-2",
                                         "call-1",
                                         program::ProgramPendingInputKind::Input,
                                         program::ProgramPendingState::Awaiting,
                                         {{"prompt", "Approve?"}},
                                         {{"type", "boolean"}},
                                         expires_at_unix_ms});
    made.pending_effect.emplace(
        program::ProgramPendingEffectData{"op-3",
                                          "call-2",
                                          "effect-1",
                                          program::ProgramPendingState::Ambiguous,
                                          {{"charge", 5}},
                                          json::object(),
                                          std::nullopt});
    return made;
}

// Status, interrupt and failure are set independently here, so any check of how they combine is
// left to ProgramResult::create. expires_at_unix_ms matters only when with_interrupt is true, and
// the authority snapshot is added only with with_authority.
program::ProgramResult result(program::ProgramTerminalStatus status, const py::object& output,
                              bool with_interrupt, std::optional<std::uint64_t> expires_at_unix_ms,
                              std::optional<program::ProgramFailure> failed, bool with_authority) {
    program::ProgramResultData data;
    data.status = status;
    data.run_id = "run-1";
    data.program_version_id = "sha256:version";
    data.bundle_id = "sha256:bundle";
    data.operation_id = "op-1";
    data.attempt = 1;
    // The checkpoint names core main, the same core that the sample bundle seals.
    data.checkpoint = program::CoreCheckpointIdentity{"main", "gen-1", "thread-1", "cp-1", 1};
    if (with_interrupt) data.interrupt = interrupt(expires_at_unix_ms);
    if (with_authority) {
        // The snapshot has a final reported input total of 100 and has_report set, so readers see
        // a populated report rather than an empty one.
        brindlax::UsageAccumulator::AuthoritySnapshot authority;
        authority.charged = 120;
        authority.reserved = 30;
        authority.provider_effects = {"dispatch:1"};
        authority.reports.input_total = qarn::Count{100, qarn::Evidence::Reported};
        authority.reports.stage = qarn::UsageStage::Final;
        authority.has_report = true;
        data.provider_budget_authority = authority;
    }
    data.output = brindlax::pybind::python_to_json(output);
    data.usage = {15, 120, 0, 4, 6, 2};
    // Only wall time and core steps are set; the other remaining-budget fields keep their
    // defaults.
    data.remaining_budget.wall_time_ms = 985;
    data.remaining_budget.max_core_steps = 94;
    data.execution_trace = {"main:a", "main:b"};
    data.failure = std::move(failed);
    return program::ProgramResult::create(std::move(data));
}

}  // namespace

// The defaults tie the records together. The version's bundle_id matches the result's bundle_id,
// and the activation's version_id matches the result's program_version_id. Version and activation
// also share scope team-a and the same policy digest.
void def_test_program_records(py::module_& module) {
    module.def("program_bundle", &sample_bundle);
    module.def(
        "program_version",
        [](std::string bundle_id, std::string scope) {
            return program::ProgramVersion::create(
                {std::move(bundle_id), std::move(scope), program::ExecutionGuarantee::Recorded,
                 brindlax::sha256_digest("registry"), "brindlax-python-program/v1",
                 brindlax::sha256_digest("profile"), brindlax::sha256_digest("policy")});
        },
        py::arg("bundle_id") = "sha256:bundle", py::arg("scope") = "team-a");
    module.def(
        "program_activation",
        [](std::string scope, std::string version_id, std::uint64_t generation) {
            return program::ProgramActivation::create({std::move(scope), std::move(version_id),
                                                       generation,
                                                       brindlax::sha256_digest("policy")});
        },
        py::arg("scope") = "team-a", py::arg("version_id") = "sha256:version",
        py::arg("generation") = 3);
    // The defaults pass None for witness, outcome and cause. A ProgramFailure made here can be
    // passed as program_result's failure argument.
    module.def("program_failure", &failure, py::arg("code") = "node_failed",
               py::arg("message") = "the node failed", py::arg("witness") = py::none(),
               py::arg("outcome") = py::none(), py::arg("cause") = py::none());
    // failure=None becomes an empty std::optional through pybind11's optional conversion, so the
    // result then carries no failure.
    module.def("program_result", &result,
               py::arg("status") = program::ProgramTerminalStatus::Completed,
               py::arg("output") = py::none(), py::arg("interrupt") = false,
               py::arg("expires_at_unix_ms") = py::none(), py::arg("failure") = py::none(),
               py::arg("authority") = false);
}
