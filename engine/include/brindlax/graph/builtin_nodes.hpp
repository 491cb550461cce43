#pragma once

// The node types every graph can name without registering them: "llm_call" asks the graph's
// provider for the next turn of the conversation, "tool_dispatch" runs the tools that turn
// asked for. With the built-in condition "has_tool_calls" they make the classic agent loop:
//
//     __start__ -> model;  model -has_tool_calls-> {"true": tools, "false": __end__};
//     tools -> model
//
// Both read and write the graph's "messages" channel (brindlax/graph/message_json.hpp), which
// should use the "append" reducer. The process-wide NodeFactory starts with these types, and
// every GraphRegistry resolves them after its own registrations. docs/graph-format.md
// ("Built-in nodes") is the user's account.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "brindlax/chat.hpp"
#include "brindlax/graph/named_functions.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/graph/node_factory.hpp"
#include "brindlax/json.hpp"
#include "brindlax/provider_fwd.hpp"
#include "brindlax/tool_gate.hpp"

namespace brindlax::graph {

// "llm_call": one provider call with the conversation, whose reply is appended to "messages".
//
// The request holds the node's instructions as a system message (when there are any), then the
// "messages" channel as native messages (GraphState::get_provider_messages), and offers every
// tool of the graph's NodeContext. It carries the run's cancel token, deadline and provider
// observer. The call's outcome joins the run's provider outcomes and its usage the run's usage.
// A completion's messages are written to "messages", tool calls included, and stay captured as
// native messages beside their chat projection. A failed call fails the node with
// ProviderOutcomeError (CancelledException when the run's token was cancelled). The run's hooks
// (docs/hooks.md) fire BeforeProviderRequest before the request is made and AfterProviderResponse
// once the call has ended; a hook that blocks fails the node with HookBoundaryBlocked. With a
// runtime interposition installed (GraphEngine::set_runtime_interposition), the request goes
// there instead of to the node's provider, and the interposition fires the two hooks.
//
// Config (every key optional, any other key is refused with std::invalid_argument):
//   "model":        the model to ask; default NodeContext::model
//   "instructions": system instructions; default NodeContext::instructions
class LLMCallNode : public GraphNode {
  public:
    LLMCallNode(std::string name, const json& config, const NodeContext& context);

    asio::awaitable<NodeResult> execute(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    // May be null: then every execution fails, unless the run has a runtime interposition.
    std::shared_ptr<Provider> provider_;
    std::string model_;
    std::string instructions_;
    ChatToolList tools_;  // the definitions of the context's tools, read once
};

// "tool_dispatch": answers the tool calls of the last message of "messages", when that is an
// assistant message with tool calls, with one "tool" message per call, in call order; otherwise
// it writes nothing.
//
// First the engine's tool gate judges every call of the batch (gate_tool_calls, tool_gating.hpp):
// an interrupt pauses the run before any tool runs; a denied call is answered with the gate's
// reason and does not run; an allowed one runs, with the gate's arguments when it rewrote them.
// Then every allowed call starts at once and passes the run's ToolExecutionController (the
// process default when none is installed), whose policies decide which calls overlap. A
// contextual tool (ContextualAsyncTool) receives the run's cancel token with the call; any other
// tool is awaited through Tool::execute_async. The run's hooks fire BeforeToolExecution for every
// call whose tool is about to run, after the gate and before any tool of the batch runs, and
// AfterToolExecution for each of them once all calls have ended. A call's message has tool_status
// "succeeded" and the tool's result as content, or "failed" with the reason as content when the
// gate denied it, the tool is unknown, the arguments are not JSON, the controller refused the
// call (tool_retryable) or the tool threw (tool_effect_uncertain). A cancelled run fails the node
// with CancelledException once every call has ended.
//
// Config: none; any key is refused with std::invalid_argument.
class ToolDispatchNode : public GraphNode {
  public:
    ToolDispatchNode(std::string name, const json& config, const NodeContext& context);

    asio::awaitable<NodeResult> execute(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    asio::awaitable<ChatMessage> answer(const ToolCall& call, const ToolDecision& verdict,
                                        const RunContext& run) const;

    std::string name_;
    ToolSet tools_;
};

// "llm_call" and "tool_dispatch", as NodeFactory and GraphRegistry keep node types.
const NamedFunctions<NodeFactoryFunction>& builtin_node_types();
// Their config schemas and effects.
const NamedFunctions<NodeTypeDescription>& builtin_node_descriptions();

}  // namespace brindlax::graph
