#include "model_call.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/graph/provider_call_events.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "model_tool_calls.hpp"
#include "run_hooks.hpp"
#include "thread_hold.hpp"

namespace brindlax::graph {
namespace {

// Room the budget leaves for a cap's own field in the body ("max_tokens": and its digits), so
// that a request capped at the room left still fits it once the cap is written.
constexpr std::uint64_t kCapFieldBytes = 64;

CancelledException cancelled_during_call(const std::string& node) {
    return CancelledException("Run cancelled during the provider call of node '" + node + "'");
}

// Whether the call may have used tokens: it may have reached the provider.
bool may_have_reached_provider(const qarn::Outcome& outcome) {
    const auto* failure = std::get_if<qarn::Failure>(&outcome);
    return !failure || failure->error.retry_safety != qarn::RetrySafety::NotSent ||
           failure->error.attempt.request_may_have_left;
}

// Makes the run's records show the call, whatever its outcome, and settles its reservation.
void record(const RunContext& run, const qarn::SharedOutcome& outcome,
            std::optional<std::uint64_t> reserved) {
    if (run.provider_outcomes) run.provider_outcomes->append(outcome);
    if (!run.usage) return;
    const qarn::Usage& usage = qarn::outcome_usage(*outcome);
    if (reserved) {
        run.usage->settle(*reserved, usage, may_have_reached_provider(*outcome));
    } else {
        run.usage->add(usage);
    }
}

// Refuses the call for the budget: nothing is sent, and the refusal joins the run's outcomes.
[[noreturn]] void refuse(const RunContext& run, const std::string& node_label,
                         const std::string& why) {
    const std::string message = node_label +
                                ": the provider call was not sent, since it could pass the run's "
                                "model-token budget of " +
                                std::to_string(run.model_token_budget) + " tokens: " + why;
    qarn::Error error;
    error.kind = qarn::ErrorKind::ResourceLimit;
    error.safe_message = message;
    error.retry_class = qarn::RetryClass::Never;
    error.retry_safety = qarn::RetrySafety::NotSent;
    auto outcome = std::make_shared<const qarn::Outcome>(qarn::Failure{std::move(error), {}});
    if (run.provider_outcomes) run.provider_outcomes->append(outcome);
    throw TokenBudgetExceeded(message, std::move(outcome), nullptr);
}

std::uint64_t room_left(const RunContext& run) {
    const std::uint64_t used = run.usage->total_tokens_wide();
    return used >= run.model_token_budget ? 0 : run.model_token_budget - used;
}

// A request that would carry no output cap could use any number of tokens: it is capped at what
// the budget leaves once its body is counted, and no higher than the model can answer.
PreparedProviderRequest capped_to_room(Provider& provider, PreparedProviderRequest prepared,
                                       const RunContext& run) {
    const std::uint64_t room = room_left(run);
    const std::uint64_t body = prepared.encoded_body().size();
    if (room <= body + kCapFieldBytes) return prepared;
    std::uint64_t cap = room - body - kCapFieldBytes;
    if (const auto limit = prepared.model_output_limit()) cap = std::min(cap, *limit);
    ProviderRequest again = prepared.request();
    again.controls.max_output_tokens = cap;
    return provider.prepare(std::move(again));
}

// Reserves the call's bound against the budget, or refuses the call. The reserved tokens.
std::uint64_t reserve_within_budget(const PreparedProviderRequest& prepared, const RunContext& run,
                                    const std::string& node_label) {
    const auto bound = Provider::conservative_token_upper_bound(prepared);
    if (!bound && prepared.max_output_tokens()) {
        refuse(run, node_label,
               "its request carries images, whose token cost does not follow their size");
    }
    if (!bound) {
        refuse(run, node_label,
               "its request (" + std::to_string(prepared.encoded_body().size()) +
                   " bytes) would carry no output cap, and " +
                   std::to_string(run.usage->total_tokens_wide()) +
                   " are already used or reserved, which leaves no room for one");
    }
    if (!run.usage->try_reserve(*bound, run.model_token_budget)) {
        refuse(run, node_label,
               "it may use up to " + std::to_string(*bound) + " tokens (its request's " +
                   std::to_string(prepared.encoded_body().size()) + " bytes and an output cap of " +
                   std::to_string(*prepared.max_output_tokens()) + "), and " +
                   std::to_string(run.usage->total_tokens_wide()) +
                   " are already used or reserved");
    }
    run.usage->record_provider_effect("provider_request:" + Provider::request_digest(prepared));
    return *bound;
}

// Prepares, holds to the budget, sends and records the call.
asio::awaitable<qarn::SharedOutcome> send(Provider& provider, ProviderRequest request,
                                          const RunContext& run, const std::string& node,
                                          const std::string& node_label) {
    require_thread_held(run);
    PreparedProviderRequest prepared = provider.prepare(std::move(request));
    std::optional<std::uint64_t> reserved;
    if (run.model_token_budget > 0 && run.usage && prepared.valid()) {
        if (!prepared.max_output_tokens()) {
            prepared = capped_to_room(provider, std::move(prepared), run);
        }
        if (prepared.valid()) reserved = reserve_within_budget(prepared, run, node_label);
    }
    qarn::SharedOutcome outcome;
    try {
        outcome = co_await Provider::dispatch_async(std::move(prepared));
    } catch (const ProviderOutcomeError& error) {
        // A provider reports a failed call as a failure outcome or by throwing it; either way
        // the call is recorded, and a run cancelled meanwhile ends as cancelled.
        if (error.outcome()) record(run, error.outcome(), reserved);
        if (is_cancelled(run)) throw cancelled_during_call(node);
        throw;
    }
    record(run, outcome, reserved);
    co_return outcome;
}

// The completion of a call, or what its failure outcome throws.
qarn::SharedOutcome completed(qarn::SharedOutcome outcome, const RunContext& run,
                              const std::string& node, const std::string& node_label) {
    if (const auto* failure = std::get_if<qarn::Failure>(outcome.get())) {
        if (is_cancelled(run)) throw cancelled_during_call(node);
        throw ProviderOutcomeError(
            node_label + ": the provider call failed: " + failure->error.safe_message, outcome,
            nullptr);
    }
    return outcome;
}

// A provider refuses a request that sends back a tool call without its result (an
// OpenAI-compatible service answers HTTP 400), and would refuse every later turn alike.
void refuse_unanswered_calls(const std::vector<qarn::Message>& messages,
                             const std::string& node_label) {
    const std::vector<ToolCall> unanswered = unanswered_calls(messages);
    if (unanswered.empty()) return;
    throw std::invalid_argument(node_label + ": the conversation has tool calls without results: " +
                                named_calls(unanswered) +
                                ". No model request was sent, since a provider refuses one that "
                                "carries them. " +
                                MEND_UNANSWERED_CALLS + ", then run again.");
}

}  // namespace

ProviderRequest conversation_request(const std::string& model, const std::string& instructions,
                                     const GraphState& state, ChatToolList tools,
                                     ProviderControls controls, const RunContext& run,
                                     const std::string& node_label) {
    std::vector<qarn::Message> messages;
    if (!instructions.empty()) {
        messages.push_back(
            qarn::Message{{}, qarn::Role::System, {qarn::Text{instructions}}, {}, {}});
    }
    for (auto& message : state.get_provider_messages(MESSAGES_CHANNEL))
        messages.push_back(std::move(message));
    refuse_unanswered_calls(messages, node_label);
    ProviderRequest request;
    request.model = model;
    request.tools = std::move(tools);
    request.controls = std::move(controls);
    request.mode = ProviderMode::Collect;
    set_provider_request_messages(request, std::move(messages));
    request.cancel_token = run.cancel_token;
    request.deadline = run.deadline;
    request.observer = run.on_provider_event;
    request.caller_context = run.caller_context;
    return request;
}

asio::awaitable<qarn::SharedOutcome> call_model(Provider& provider, ProviderRequest request,
                                                const RunContext& run, const std::string& node,
                                                const std::string& node_label) {
    co_await fire_run_hooks(run, HookPhase::BeforeProviderRequest,
                            [&] { return provider_request_event(node, request); });
    const std::string model = request.model;
    qarn::SharedOutcome outcome;
    std::exception_ptr thrown;  // a provider failure, once the hooks have seen it
    try {
        outcome = co_await send(provider, std::move(request), run, node, node_label);
    } catch (const ProviderOutcomeError& error) {
        outcome = error.outcome();
        thrown = std::current_exception();
    }
    co_await fire_run_hooks(run, HookPhase::AfterProviderResponse,
                            [&] { return provider_response_event(node, model, outcome, thrown); });
    if (thrown) std::rethrow_exception(thrown);
    co_return completed(std::move(outcome), run, node, node_label);
}

asio::awaitable<qarn::SharedOutcome> call_model_governed(ProviderInterposition& interposition,
                                                         ProviderRequest request,
                                                         const RunContext& run,
                                                         const std::string& node,
                                                         const std::string& node_label) {
    const ProviderCallIdentity identity{run.owner_scope,
                                        run.conversation_run_id,
                                        run.thread_id,
                                        node,
                                        run.step,
                                        run.step_origin,
                                        run.step_origin + run.step_path + "/" + node};
    qarn::SharedOutcome outcome;
    try {
        outcome =
            co_await interposition.invoke_in_run(std::move(request), identity, run.hook_runtime);
    } catch (const ProviderOutcomeError& error) {
        if (error.outcome()) record(run, error.outcome(), std::nullopt);
        if (is_cancelled(run)) throw cancelled_during_call(node);
        throw;
    }
    record(run, outcome, std::nullopt);
    co_return completed(std::move(outcome), run, node, node_label);
}

}  // namespace brindlax::graph
