// The built-in "llm_call" node: one provider call with the graph's conversation.

#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/graph/provider_call_events.hpp"
#include "brindlax/provider.hpp"
#include "brindlax/provider_outcome_error.hpp"
#include "builtin_config.hpp"
#include "run_hooks.hpp"

namespace brindlax::graph {
namespace {

constexpr const char* kType = "llm_call";

ChatToolList tool_definitions(const ToolSet& tools) {
    ChatToolList definitions;
    for (std::size_t i = 0; i < tools.size(); ++i)
        definitions.push_back(tools.at(i).get_definition());
    return definitions;
}

std::vector<qarn::Message> conversation(const std::string& instructions, const GraphState& state) {
    std::vector<qarn::Message> messages;
    if (!instructions.empty())
        messages.push_back(
            qarn::Message{{}, qarn::Role::System, {qarn::Text{instructions}}, {}, {}});
    for (auto& message : state.get_provider_messages(MESSAGES_CHANNEL))
        messages.push_back(std::move(message));
    return messages;
}

// Makes the run's records show the call, whatever its outcome.
void record(const RunContext& run, const qarn::SharedOutcome& outcome) {
    if (run.provider_outcomes) run.provider_outcomes->append(outcome);
    if (run.usage) run.usage->add(qarn::outcome_usage(*outcome));
}

CancelledException cancelled_during_call(const std::string& node) {
    return CancelledException("Run cancelled during the provider call of node '" + node + "'");
}

bool run_is_cancelled(const RunContext& run) {
    return run.cancel_token && run.cancel_token->is_cancelled();
}

// A provider reports a failed call either as a failure outcome or by throwing it inside a
// ProviderOutcomeError; either way the call is recorded, and a run cancelled meanwhile ends as
// cancelled rather than as the provider's error. Call from the handler of `error`, which it
// throws on.
[[noreturn]] void record_thrown(const ProviderOutcomeError& error, const RunContext& run,
                                const std::string& node) {
    if (error.outcome()) record(run, error.outcome());
    if (run_is_cancelled(run)) throw cancelled_during_call(node);
    throw;
}

qarn::SharedOutcome invoke_and_record(Provider& provider, ProviderRequest request,
                                      const RunContext& run, const std::string& node) {
    qarn::SharedOutcome outcome;
    try {
        outcome = provider.invoke(std::move(request));
    } catch (const ProviderOutcomeError& error) {
        record_thrown(error, run, node);
    }
    record(run, outcome);
    return outcome;
}

// The call made by the node itself, between its run's provider hooks.
asio::awaitable<qarn::SharedOutcome> direct_call(Provider& provider, ProviderRequest request,
                                                 const RunContext& run, const std::string& node) {
    co_await fire_run_hooks(run, HookPhase::BeforeProviderRequest,
                            [&] { return provider_request_event(node, request); });
    const std::string model = request.model;
    qarn::SharedOutcome outcome;
    std::exception_ptr thrown;  // a provider failure, once the hooks have seen it
    try {
        outcome = invoke_and_record(provider, std::move(request), run, node);
    } catch (const ProviderOutcomeError& error) {
        outcome = error.outcome();
        thrown = std::current_exception();
    }
    co_await fire_run_hooks(run, HookPhase::AfterProviderResponse,
                            [&] { return provider_response_event(node, model, outcome, thrown); });
    if (thrown) std::rethrow_exception(thrown);
    co_return outcome;
}

// The call handed to the engine's runtime interposition, which fires the provider hooks itself.
asio::awaitable<qarn::SharedOutcome> governed_call(ProviderRequest request, const RunContext& run,
                                                   const std::string& node) {
    const ProviderCallIdentity identity{run.owner_scope, run.run_id, run.thread_id, node, run.step};
    qarn::SharedOutcome outcome;
    try {
        outcome = co_await run.provider_interposition->invoke_in_run(std::move(request), identity,
                                                                     run.hook_runtime);
    } catch (const ProviderOutcomeError& error) {
        record_thrown(error, run, node);
    }
    record(run, outcome);
    co_return outcome;
}

}  // namespace

LLMCallNode::LLMCallNode(std::string name, const json& config, const NodeContext& context)
    : name_(std::move(name)),
      provider_(context.provider),
      model_(config_string(kType, name_, config, "model", context.model)),
      instructions_(config_string(kType, name_, config, "instructions", context.instructions)),
      tools_(tool_definitions(context.tools)) {
    check_config_keys(kType, name_, config, {"model", "instructions"});
}

asio::awaitable<NodeResult> LLMCallNode::execute(NodeInput input) {
    const RunContext& run = input.ctx;
    if (!provider_ && !run.provider_interposition) {
        throw std::logic_error("llm_call node '" + name_ +
                               "' has no provider: give the graph's NodeContext one");
    }
    ProviderRequest request;
    request.model = model_;
    request.tools = tools_;
    set_provider_request_messages(request, conversation(instructions_, input.state));
    request.cancel_token = run.cancel_token;
    request.deadline = run.deadline;
    request.observer = run.on_provider_event;

    const qarn::SharedOutcome outcome =
        run.provider_interposition
            ? co_await governed_call(std::move(request), run, name_)
            : co_await direct_call(*provider_, std::move(request), run, name_);
    if (const auto* failure = std::get_if<qarn::Failure>(outcome.get())) {
        if (run_is_cancelled(run)) throw cancelled_during_call(name_);
        throw ProviderOutcomeError("llm_call node '" + name_ + "': the provider call failed: " +
                                       failure->error.safe_message,
                                   outcome, nullptr);
    }
    // The write shares the outcome's messages instead of copying them.
    SharedNativeMessages reply(outcome, &std::get<qarn::Completion>(*outcome).messages);
    NodeResult result;
    result.writes.push_back(provider_messages_write(std::move(reply), ChannelWrite::Mode::REDUCE));
    co_return result;
}

}  // namespace brindlax::graph
