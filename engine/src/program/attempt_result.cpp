// From how an attempt's entry core run ended to the attempt's ProgramResult: its status, the
// program's output, the interrupt and its pending input, or the failure behind an early end.

#include "brindlax/exception_text.hpp"
#include "brindlax/graph/checkpoint.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/run_result.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "runtime_core.hpp"

namespace brindlax::program::detail {
namespace {

// The program's output from the entry core's channel values: the entry's output channel, or
// every channel (with the run's marker, as a graph run has it: where its native messages are
// kept, say).
json program_output(const RunPlan& plan, json values) {
    if (!values.is_object()) return nullptr;
    const json& output = plan.program.bundle.data().program["output"];
    if (!output.is_string()) return values;
    const auto found = values.find(output.get<std::string>());
    return found == values.end() ? json(nullptr) : *found;
}

const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

// What the run waits for. A program command says it in its interrupt's value; any other
// interrupt (a node's own) waits for an input whose payload is the value.
ProgramPendingInput pending_input(const PausedNode& paused, const json& value) {
    ProgramPendingInputData pending;
    pending.operation_id = paused.operation_id;
    pending.call_id = graph::Checkpoint::generate_id();
    pending.state = ProgramPendingState::Awaiting;
    pending.result_schema = json::object();
    const json* command = member(value, "command");
    if (command && *command == "request_capability") {
        pending.kind = ProgramPendingInputKind::CapabilityResult;
        pending.payload = {{"capability", value["capability"]}, {"arguments", value["arguments"]}};
        if (const json* input = member(value, "input")) pending.payload["input"] = *input;
    } else if (command && *command == "await_input") {
        pending.kind = ProgramPendingInputKind::Input;
        pending.payload = {{"prompt", value["prompt"]}};
    } else {
        pending.kind = ProgramPendingInputKind::Input;
        pending.payload = value;
    }
    if (command) {
        if (const json* schema = member(value, "schema"); schema && schema->is_object()) {
            pending.result_schema = *schema;
        }
    }
    if (const json* expires = member(value, "expires_after_ms");
        command && expires && expires->is_number_unsigned()) {
        pending.expires_at_unix_ms = now_unix_ms() + expires->get<std::uint64_t>();
    }
    return ProgramPendingInput(std::move(pending));
}

ProgramInterrupt interrupt_of(const ActiveRun& run, const graph::RunResult& result) {
    const RunPlan& plan = run.plan();
    const PausedNode paused =
        run.paused(plan.entry_thread(), result.interrupt_node)
            .value_or(PausedNode{plan.entry_core(), result.interrupt_node, std::string()});
    return {paused.node, result.interrupt_value, pending_input(paused, result.interrupt_value),
            std::nullopt};
}

ProgramFailure plain_failure(std::string code, std::string message, json witness = nullptr) {
    ProgramFailure failure;
    failure.code = std::move(code);
    failure.message = std::move(message);
    failure.witness = std::move(witness);
    return failure;
}

ProgramFailure failure_of(const StopReason& reason) {
    return plain_failure(reason.code, reason.message, reason.witness);
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const graph::CancelledException&) {
        return true;
    } catch (...) {
        return false;
    }
}

// The refusal of a built-in node's model call that could pass the run's model-token budget,
// found through the child runs that passed it up; null when the run failed otherwise.
std::exception_ptr token_budget_refusal(std::exception_ptr error) {
    while (error) {
        try {
            std::rethrow_exception(error);
        } catch (const graph::NodeExecutionError& node_error) {
            error = node_error.cause();
        } catch (const graph::TokenBudgetExceeded&) {
            return error;
        } catch (...) {
            return nullptr;
        }
    }
    return nullptr;
}

// A node that failed for good, found through the child runs that passed its failure up; or the
// run's own failure.
ProgramFailure failure_of(const ActiveRun& run, const std::exception_ptr& error) {
    ProgramFailure failure;
    std::exception_ptr cause = error;
    for (;;) {
        try {
            std::rethrow_exception(cause);
        } catch (const graph::NodeExecutionError& node_error) {
            failure.core_node = node_error.node_name();
            failure.attempts = static_cast<std::uint32_t>(node_error.attempts());
            cause = node_error.cause();
            if (cause) continue;
        } catch (...) {
        }
        break;
    }
    failure.code = failure.core_node.empty() ? "run_failed" : "node_failed";
    failure.message = exception_text(failure.core_node.empty() ? error : cause);
    failure.operation_id = run.failed_operation(failure.core_node);
    try {
        if (cause) std::rethrow_exception(cause);
    } catch (const ProviderOutcomeError& provider_error) {
        failure.provider_outcome = provider_error.outcome();
        failure.provider_cause = cause;
    } catch (...) {
    }
    return failure;
}

void end_early(const ActiveRun& run, const CoreEnd& end, ProgramResultData& data) {
    const RunMeter& meter = run.meter();
    if (!end.incompatible.empty()) {
        data.status = ProgramTerminalStatus::CheckpointIncompatible;
        data.failure =
            plain_failure("checkpoint_incompatible", "The run cannot go on: " + end.incompatible);
    } else if (auto reason = meter.stop_reason()) {
        data.status = reason->status;
        data.failure = failure_of(*reason);
    } else if (const std::exception_ptr refusal = token_budget_refusal(end.failure)) {
        // The node refused the call before anything was sent: the budget is as spent as it can be.
        data.status = ProgramTerminalStatus::BudgetExhausted;
        data.failure =
            plain_failure("budget_exhausted", exception_text(refusal),
                          {{"budget", "model_tokens"}, {"limit", meter.limits().model_tokens}});
    } else if (is_cancellation(end.failure) && meter.deadline_passed()) {
        data.status = ProgramTerminalStatus::TimedOut;
        data.failure = failure_of(timed_out_reason(meter.limits().wall_time_ms));
    } else if (is_cancellation(end.failure)) {
        data.status = ProgramTerminalStatus::Cancelled;
        data.failure = plain_failure("cancelled", exception_text(end.failure));
    } else {
        data.status = ProgramTerminalStatus::Failed;
        data.failure = failure_of(run, end.failure);
    }
}

}  // namespace

ProgramResult attempt_result(const ActiveRun& run, const CoreEnd& end,
                             graph::CheckpointStore& store, const std::string& generation) {
    const RunPlan& plan = run.plan();
    const RunMeter& meter = run.meter();
    ProgramResultData data;
    data.run_id = plan.run_id;
    data.program_version_id = plan.program.version.id();
    data.bundle_id = plan.program.bundle.id();
    data.operation_id = plan.operation_id;
    data.attempt = plan.attempt;
    if (plan.previous) data.execution_trace = plan.previous->execution_trace();
    for (auto& entry : meter.trace()) data.execution_trace.push_back(std::move(entry));
    data.usage = meter.spent().usage;
    data.remaining_budget = meter.remaining();
    data.provider_budget_authority = meter.provider_usage()->authority_snapshot();

    std::optional<graph::Checkpoint> latest;
    if (end.result && !end.result->checkpoint_id.empty()) {
        // The run's last checkpoint, which this engine wrote: nothing to read back.
        data.checkpoint =
            CoreCheckpointIdentity{plan.entry_core(), generation, plan.entry_thread(),
                                   end.result->checkpoint_id, graph::kCheckpointSchemaVersion};
    } else {
        try {
            latest = store.load_latest(plan.entry_thread());
        } catch (...) {
            // A store that fails now leaves the result without its checkpoint, not without one.
        }
    }
    if (latest) {
        data.checkpoint = CoreCheckpointIdentity{plan.entry_core(), generation, latest->thread_id,
                                                 latest->id, latest->schema_version};
    }
    if (end.result) {
        data.status = end.result->interrupted ? ProgramTerminalStatus::Interrupted
                                              : ProgramTerminalStatus::Completed;
        if (end.result->interrupted) data.interrupt = interrupt_of(run, *end.result);
        data.output = program_output(plan, end.result->output);
    } else {
        end_early(run, end, data);
        if (latest) data.output = program_output(plan, latest->channel_values.to_json());
    }
    try {
        return ProgramResult::create(data);
    } catch (const std::exception& error) {
        // An output or interrupt value without a canonical text (a NaN, say) cannot be kept.
        data.status = ProgramTerminalStatus::Failed;
        data.output = nullptr;
        data.interrupt.reset();
        data.failure =
            plain_failure("result_unrecordable",
                          std::string("The run's result cannot be recorded: ") + error.what());
    }
    try {
        return ProgramResult::create(data);
    } catch (const std::exception&) {
        data.execution_trace.clear();
        data.failure = plain_failure("result_unrecordable", "The run's result cannot be recorded");
        return ProgramResult::create(std::move(data));
    }
}

}  // namespace brindlax::program::detail
