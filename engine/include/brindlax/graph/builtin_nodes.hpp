#pragma once

// The node types every graph can name without registering them: "llm_call" asks the graph's
// provider for the next turn of the conversation, "tool_dispatch" runs the tools that turn
// asked for, "intent_classifier" has the model choose one of a set of intents for a conditional
// edge to route on, and "subgraph" runs a graph of its own as one node. With the built-in
// condition "has_tool_calls" the first two make the classic agent loop:
//
//     __start__ -> model;  model -has_tool_calls-> {"true": tools, "false": __end__};
//     tools -> model
//
// The model nodes read the graph's "messages" channel (brindlax/graph/message_json.hpp), which
// should use the "append" reducer. The process-wide NodeFactory starts with these types, and
// every GraphRegistry resolves them after its own registrations. docs/graph-format.md
// ("Built-in nodes") is the user's account.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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
// observer, is held to the run's model-token budget (docs/runs.md, "Token budget") and waits
// without holding a thread. The call's outcome joins the run's provider outcomes and its usage
// the run's usage. A completion's messages are written to "messages", tool calls included, and stay
// captured as native messages beside their chat projection. A failed call fails the node with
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
// call (tool_retryable) or the tool threw (tool_effect_uncertain). The run's cancellation
// (RunContext::cancellation) reaches every call to a tool that is not contextual (a contextual
// tool winds down on the run's token itself), so a call waiting for a tool stops waiting; a
// cancelled run fails the node with CancelledException once every call has ended, dropping the
// results of tools that finished anyway.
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

// "intent_classifier": the model chooses one of the configured intents, which the node writes
// to a channel (default "route", which the built-in condition "route_channel" reads).
//
// The request holds the node's instructions as a system message, then the "messages" channel,
// and offers one tool, "choose_intent", whose only argument "intent" must be one of the labels;
// the request requires the model to call it (ProviderControls::required_tool), so the answer is
// structured, never free text to parse. The call is made like llm_call's: hooks, budget, run
// records, cancellation. A reply that calls no choose_intent, or names no label, fails the node
// (its retry policy applies).
//
// Config (any other key is refused with std::invalid_argument):
//   "labels":       required: the intents, a list of names or an object of names and what each
//                   means (at least two, distinct, not empty)
//   "channel":      where the choice is written; default "route"
//   "model":        the model to ask; default NodeContext::model
//   "instructions": the system message; default a short instruction to classify
class IntentClassifierNode : public GraphNode {
  public:
    IntentClassifierNode(std::string name, const json& config, const NodeContext& context);

    asio::awaitable<NodeResult> execute(NodeInput input) override;
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::shared_ptr<Provider> provider_;  // may be null: then every execution fails
    std::string model_;
    std::string instructions_;
    std::string channel_;
    std::vector<std::pair<std::string, std::string>> labels_;  // name, what it means
    ChatToolList tools_;                                       // the choice tool alone
};

// "subgraph": a graph of its own, run as one node. Its definition, compiled with the outer
// graph (same registry and NodeContext; its findings are the outer graph's), lives in the node.
//
// Each execution starts a run of it: the channels it is given ("input": child channel -> parent
// channel; by default every channel both graphs declare) are written into its initial state, the
// "messages" channel with its native messages. When it ends, its channels are written back
// ("output": parent channel -> child channel; by default the shared ones): a parent channel that
// fed it takes the final value (OVERWRITE), any other goes through its reducer. Its checkpoints
// go to the engine's store under the thread "<parent thread>/<node>". An interrupt inside it
// interrupts the parent at this node; resuming the parent resumes the subgraph from its own
// checkpoint with the answer. A node of it that fails for good fails this node with its error;
// a subgraph that reaches its step limit fails this node. Its events reach the parent's stream
// named "<node>/<its node>".
//
// Config (any other key is refused with std::invalid_argument):
//   "graph":     required: the definition (docs/graph-format.md)
//   "input":     an object, child channel -> parent channel
//   "output":    an object, parent channel -> child channel
//   "max_steps": the super-steps one execution may run; default 50
class SubgraphNode : public GraphNode {
  public:
    SubgraphNode(std::string name, const json& config, const NodeContext& context);
    ~SubgraphNode() override;

    asio::awaitable<NodeResult> execute(NodeInput input) override;
    std::string get_name() const override { return name_; }

    // Whether its graph holds an llm_call, at any depth.
    bool makes_model_calls() const;

  private:
    struct Parts;

    std::string name_;
    std::unique_ptr<Parts> parts_;
};

// Whether running `node` may make the model calls a runtime interposition governs: an llm_call
// does, and so does a subgraph that holds one at any depth.
bool makes_model_calls(const GraphNode& node);

// The built-in types, as NodeFactory and GraphRegistry keep node types.
const NamedFunctions<NodeFactoryFunction>& builtin_node_types();
// Their config schemas and effects.
const NamedFunctions<NodeTypeDescription>& builtin_node_descriptions();

}  // namespace brindlax::graph
