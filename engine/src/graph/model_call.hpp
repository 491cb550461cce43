#pragma once

// One provider call of a built-in node, made alike by every built-in node that asks the graph's
// model: the run's hooks see it before and after (BeforeProviderRequest, AfterProviderResponse);
// it is prepared by the node's provider, held to the run's model-token budget, sent without
// holding the node's thread, and recorded in the run's provider outcomes and usage whatever its
// outcome.
//
// The budget (RunContext::model_token_budget, 0: none) is measured against the run's usage
// accumulator: what its reports charged plus what calls in flight hold in reservation. Before a
// call is sent it reserves a conservative bound of what it may use: the encoded body's size in
// bytes (no input token covers less than a byte) plus the output cap the body carries. A request
// that would carry no cap is capped at what the budget leaves (no more than the model's output
// limit, when the provider knows it). A call whose reservation would pass the budget is refused:
// nothing is sent, and its refusal joins the run's outcomes. Once the call is over its usage is
// charged and the reservation given back; when its usage is unknown the reservation stays,
// standing for it. Every request the budget lets through is named in the accumulator's provider
// effects ("provider_request:" and the request digest).

#include <asio/awaitable.hpp>
#include <string>

#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/provider_interposition.hpp"
#include "brindlax/graph/run_context.hpp"
#include "brindlax/provider.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::graph {

// A collected request of the graph's conversation: `instructions` as a system message (when
// there are any), then the "messages" channel as native messages, offering `tools`; it carries
// the run's cancel token, deadline and provider observer. Throws std::invalid_argument, naming
// them, when the conversation holds tool calls without results: every provider refuses such a
// request, so none is made.
ProviderRequest conversation_request(const std::string& model, const std::string& instructions,
                                     const GraphState& state, ChatToolList tools,
                                     ProviderControls controls, const RunContext& run,
                                     const std::string& node_label);

// The call's completion. Throws HookBoundaryBlocked when a hook refuses the call,
// TokenBudgetExceeded when the budget does, CancelledException when the run was cancelled during
// the call, and ProviderOutcomeError (the failure as its outcome) when the call failed.
// `node_label` names the node in messages ("llm_call node 'model'").
asio::awaitable<qarn::SharedOutcome> call_model(Provider& provider, ProviderRequest request,
                                                const RunContext& run, const std::string& node,
                                                const std::string& node_label);

// The call as a governed turn: handed to the engine's runtime interposition
// (GraphEngine::set_runtime_interposition), which prepares and sends it with its own provider
// and fires the provider hooks itself; its outcome joins the run's records. The run's token
// budget does not hold such a turn: the boundary's own budgets do. Throws like call_model, and
// what the boundary throws to keep a turn from being sent.
asio::awaitable<qarn::SharedOutcome> call_model_governed(ProviderInterposition& interposition,
                                                         ProviderRequest request,
                                                         const RunContext& run,
                                                         const std::string& node,
                                                         const std::string& node_label);

}  // namespace brindlax::graph
