/*
 * Starts, resumes and awaits program runs, handing each run's plan to a shared detail::RuntimeCore
 * that runs it. first_attempt builds a new run's plan. It resolves the admitted program for the
 * owner scope, picks or generates a run id and refuses one the transition store already holds. It
 * then checks the input against the entry graph's channels and narrows the caller's budget by the
 * policy's ceiling. start_active does the same for the scope's active version once the caller's
 * expectations of that activation hold. resume rebuilds a plan from the store's latest record of
 * an interrupted run and starts its next attempt.
 */
#include "brindlax/program/program_runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include "brindlax/graph/checkpoint.hpp"
#include "record_text.hpp"
#include "runtime_core.hpp"

namespace brindlax::program {
namespace {

using detail::RunPlan;

// Zero is treated as unset on either side, so the result is the one set value or the smaller of
// two. For example, asked 0 with ceiling 500 gives 500, asked 800 with ceiling 500 gives 500, and
// both 0 stays 0.
std::uint64_t narrowed(std::uint64_t asked, std::uint64_t ceiling) {
    if (asked == 0) return ceiling;
    if (ceiling == 0) return asked;
    return std::min(asked, ceiling);
}

// The run's limits: each of the budget's, narrowed by the policy's ceiling.
RunBudget run_limits(const RunBudget& budget, const RunBudget& ceiling) {
    RunBudget limits;
    limits.wall_time_ms = narrowed(budget.wall_time_ms, ceiling.wall_time_ms);
    limits.model_tokens = narrowed(budget.model_tokens, ceiling.model_tokens);
    limits.monetary_microunits = narrowed(budget.monetary_microunits, ceiling.monetary_microunits);
    // The cast back to 32 bits loses nothing, because the result is always one of two 32-bit
    // inputs.
    limits.max_concurrency =
        static_cast<std::uint32_t>(narrowed(budget.max_concurrency, ceiling.max_concurrency));
    limits.max_program_operations =
        narrowed(budget.max_program_operations, ceiling.max_program_operations);
    limits.max_core_steps = narrowed(budget.max_core_steps, ceiling.max_core_steps);
    limits.max_dynamic_compiles =
        narrowed(budget.max_dynamic_compiles, ceiling.max_dynamic_compiles);
    limits.max_child_depth =
        static_cast<std::uint32_t>(narrowed(budget.max_child_depth, ceiling.max_child_depth));
    limits.max_total_children = narrowed(budget.max_total_children, ceiling.max_total_children);
    return limits;
}

// A run's input is written to the entry core's channels before its first step.
void check_input(const json& input, const AdmittedProgram& program, const std::string& entry) {
    // A null input is accepted without any channel check, so a run may start with nothing written
    // to its channels.
    if (input.is_null()) return;
    if (!input.is_object()) {
        throw std::invalid_argument(
            "A program's input must be an object of its entry graph's channel values, not " +
            std::string(input.type_name()));
    }
    // Only definitions named like the entry core are consulted; if none matches, any object input
    // passes. Only the keys are checked here, not the values.
    for (const auto& core : program.bundle.sealed_core_definitions()) {
        if (core.name != entry) continue;
        const json& channels = core.definition["channels"];
        for (const auto& [channel, value] : input.items()) {
            if (!channels.contains(channel)) {
                throw std::invalid_argument("The program's input names channel '" + channel +
                                            "', which its entry graph '" + entry +
                                            "' does not declare");
            }
        }
    }
}

// The config-wide sink comes first and the run's own second; null ones are skipped, so the result
// holds zero, one or two sinks.
std::vector<std::shared_ptr<ProgramEventSink>> sinks_of(
    const RuntimeConfig& config, const std::shared_ptr<ProgramEventSink>& own) {
    std::vector<std::shared_ptr<ProgramEventSink>> sinks;
    if (config.event_sink) sinks.push_back(config.event_sink);
    if (own) sinks.push_back(own);
    return sinks;
}

// The plan of a new run's first attempt; `sink` hears this run alone.
RunPlan first_attempt(const RuntimeConfig& config, std::string_view owner_scope,
                      const ProgramVersion& version, ProgramInvocation invocation,
                      const std::shared_ptr<ProgramEventSink>& sink) {
    // The catalog resolves the version within this owner scope, and plan.program and
    // plan.entry_core() used below come from that admission.
    RunPlan plan{config.catalog->admitted(owner_scope, version.id())};
    plan.owner_scope = owner_scope;
    // An empty run id gets a fresh checkpoint id; a given one is kept as it is.
    plan.run_id =
        invocation.run_id.empty() ? graph::Checkpoint::generate_id() : std::move(invocation.run_id);
    // This duplicate check is per owner scope: the same run id under another scope is not refused
    // here. It runs before the input check, so a reused id is reported first.
    if (config.transition_store->latest(owner_scope, plan.run_id)) {
        throw std::invalid_argument("Owner scope '" + plan.owner_scope + "' already has a run '" +
                                    plan.run_id + "'");
    }
    check_input(invocation.input, plan.program, plan.entry_core());
    // With no operation id given, the run id stands in as the operation id.
    plan.operation_id =
        invocation.operation_id.empty() ? plan.run_id : std::move(invocation.operation_id);
    plan.trace_id = std::move(invocation.trace_id);
    plan.caller = std::move(invocation.caller);
    plan.parent_run_id = std::move(invocation.parent_run_id);
    // The caller's budget is narrowed field by field by the policy's ceiling, as run_limits does.
    plan.limits =
        run_limits(invocation.budget, plan.program.policy.budget_ceiling().as_run_budget());
    plan.input = std::move(invocation.input);
    // Only start_active and resume pass a sink of their own; start passes nullptr, so its runs are
    // heard by the config's sink alone.
    plan.sinks = sinks_of(config, sink);
    return plan;
}

}  // namespace

// Each handle query is forwarded to the attempt object the core returned, so a handle reports one
// attempt, not the whole run.
const std::string& ProgramHandle::run_id() const { return attempt_->run_id(); }
const std::string& ProgramHandle::program_version_id() const { return attempt_->version_id(); }
std::uint64_t ProgramHandle::attempt() const { return attempt_->attempt(); }
bool ProgramHandle::cancel() { return attempt_->cancel(); }
ProgramResult ProgramHandle::wait() const { return attempt_->wait(); }
bool ProgramHandle::wait_for(std::chrono::milliseconds timeout) const {
    return attempt_->wait_for(timeout);
}
std::optional<ProgramResult> ProgramHandle::try_result() const { return attempt_->try_result(); }

ProgramRuntime::ProgramRuntime(RuntimeConfig config)
    : core_(std::make_shared<detail::RuntimeCore>(std::move(config))) {}

ProgramRuntime::~ProgramRuntime() {
    // Off the scheduler thread, the core is closed before this runtime's reference to it goes.
    if (!core_->on_scheduler_thread()) {
        core_->close();
        return;
    }
    // Destroyed by a node of one of its own runs: waiting for the runs would wait for this very
    // thread, and the objects they hold may be Python's, which must not be dropped once Python
    // exits. The runs are stopped, and the core stays to the end of the process.
    core_->stop_all();
    // The heap-held copy of the pointer is never deleted, so the core's reference count cannot
    // reach zero and the core is never destroyed.
    new std::shared_ptr<detail::RuntimeCore>(std::move(core_));
}

void ProgramRuntime::check_caller_can_wait() const { core_->check_caller_can_wait(); }

ProgramResult ProgramRuntime::run(std::string_view owner_scope, const ProgramVersion& version,
                                  ProgramInvocation invocation) {
    // The check runs before the start, so a caller that may not block is refused before any run
    // begins.
    check_caller_can_wait();
    // RunDriver::Caller is passed, and the call then blocks in wait() until the run's result is
    // ready.
    return start(owner_scope, version, std::move(invocation), RunDriver::Caller).wait();
}

ProgramHandle ProgramRuntime::start(std::string_view owner_scope, const ProgramVersion& version,
                                    ProgramInvocation invocation, RunDriver driver) {
    return core_->start(
        first_attempt(core_->config(), owner_scope, version, std::move(invocation), nullptr),
        driver);
}

std::pair<ProgramActivation, ProgramHandle> ProgramRuntime::start_active(
    RunInvocation invocation, std::shared_ptr<ProgramEventSink> events) {
    // Only schema version 1 is read; any other value is refused before the catalog is touched.
    if (invocation.schema_version != 1) {
        throw std::invalid_argument("RunInvocation schema version " +
                                    std::to_string(invocation.schema_version) +
                                    " is not one this runtime reads");
    }
    if (invocation.attempt != 1) {
        throw std::invalid_argument("A run started from its activation begins with attempt 1");
    }
    const RuntimeConfig& config = core_->config();
    // An empty result means the scope has never been activated; that is refused rather than
    // starting any version.
    auto activation = config.catalog->activation(invocation.owner_scope);
    if (!activation) {
        throw std::invalid_argument("Owner scope '" + invocation.owner_scope +
                                    "' has no active program version");
    }
    // Each expectation the caller set must match the activation as read above; unset ones are not
    // checked.
    const auto refuse_unless = [&](bool holds, const std::string& expected) {
        if (!holds) {
            throw std::invalid_argument("The activation of owner scope '" + invocation.owner_scope +
                                        "' is not " + expected);
        }
    };
    // An empty version_id accepts whatever version is active.
    refuse_unless(
        invocation.version_id.empty() || invocation.version_id == activation->active_version_id(),
        "of version '" + invocation.version_id + "'");
    refuse_unless(!invocation.expected_generation ||
                      *invocation.expected_generation == activation->generation(),
                  "at the expected generation");
    refuse_unless(!invocation.expected_activation_id ||
                      *invocation.expected_activation_id == activation->id(),
                  "the expected activation");

    const ProgramVersion version =
        config.catalog->admitted(invocation.owner_scope, activation->active_version_id()).version;
    // owner_scope is not moved out of invocation, because first_attempt below still reads it; the
    // budget is copied.
    ProgramInvocation run{std::move(invocation.input),        invocation.budget,
                          std::move(invocation.trace_id),     std::move(invocation.run_id),
                          std::move(invocation.operation_id), std::move(invocation.caller),
                          std::move(invocation.parent_run_id)};
    ProgramHandle handle = core_->start(
        first_attempt(config, invocation.owner_scope, version, std::move(run), events));
    // The activation returned is the one read at the start of this call, the same one whose
    // version the run uses.
    return {std::move(*activation), std::move(handle)};
}

ProgramHandle ProgramRuntime::resume(std::string_view owner_scope, std::string_view run_id,
                                     ProgramResume resume) {
    const RuntimeConfig& config = core_->config();
    const std::string scope(owner_scope);
    const std::string id(run_id);
    // The latest stored record of the run supplies its version, operation id, caller, parent,
    // limits and attempt number.
    const auto latest = config.transition_store->latest(owner_scope, run_id);
    if (!latest) {
        throw std::invalid_argument("Owner scope '" + scope + "' has no run '" + id + "'");
    }
    // A run still active in this core, or one whose latest record has no result yet, is refused as
    // still running.
    if (core_->is_active(run_id) || !latest->result) {
        throw std::logic_error("Run '" + id + "' is still running: resume it once it has ended");
    }
    const ProgramResult& result = *latest->result;
    // Only an Interrupted result can be resumed; completed, failed, cancelled and other ended runs
    // are refused.
    if (result.status() != ProgramTerminalStatus::Interrupted) {
        throw std::invalid_argument("Run '" + id + "' ended " + detail::to_text(result.status()) +
                                    "; only an interrupted run can be resumed");
    }
    const auto interrupt = result.interrupt();
    if (interrupt && interrupt->pending_input) {
        const ProgramPendingInput& pending = *interrupt->pending_input;
        // An empty pending_id skips this match, so it resumes whichever input the run waits for.
        if (!resume.pending_id.empty() && resume.pending_id != pending.call_id()) {
            throw std::invalid_argument("Run '" + id + "' waits for pending input '" +
                                        pending.call_id() + "', not '" + resume.pending_id + "'");
        }
        // A pending input expires only strictly after its deadline; resuming at exactly
        // expires_at_unix_ms is still accepted.
        if (pending.expires_at_unix_ms() && detail::now_unix_ms() > *pending.expires_at_unix_ms()) {
            throw std::invalid_argument(
                "The pending input '" + pending.call_id() + "' of run '" + id + "' expired at " +
                std::to_string(*pending.expires_at_unix_ms()) + " (Unix milliseconds)");
        }
    }
    // The version comes from the interrupted result, not from the scope's current activation, so a
    // resumed run keeps the version it started with.
    RunPlan plan{config.catalog->admitted(owner_scope, result.program_version_id())};
    plan.owner_scope = scope;
    plan.run_id = id;
    plan.operation_id = latest->operation_id;
    // Only the trace id and the answer come from the caller; every other identity field and the
    // limits carry over from the latest record.
    plan.trace_id = std::move(resume.trace_id);
    plan.caller = latest->caller;
    plan.parent_run_id = latest->parent_run_id;
    plan.limits = latest->limits;
    // Each resume starts a new attempt numbered one past the latest stored one; for example,
    // resuming after attempt 2 gives attempt 3.
    plan.attempt = latest->attempt + 1;
    plan.answer = std::move(resume.value);
    // The interrupted result is handed to the new attempt as its previous one.
    plan.previous = result;
    plan.sinks = sinks_of(config, resume.events);
    return core_->start(std::move(plan));
}

}  // namespace brindlax::program
