#pragma once

// What tool dispatch does with the engine's tool gate (brindlax/tool_gate.hpp), which every run
// carries in RunContext::tool_gate.
//
//     std::vector<ToolDecision> verdicts = co_await gate_tool_calls(calls, input.ctx);
//     // now run each allowed call, with verdict.args when set; answer each denied one with
//     // verdict.reason
//
// The whole batch is gated before any of its tools runs, so an interrupt leaves nothing to undo:
// resuming runs the dispatch again and the gate, which now reads the human's answer, decides
// the call anew.

#include <asio/awaitable.hpp>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/run_context.hpp"
#include "brindlax/tool_gate.hpp"

namespace brindlax::graph {

// Consults the run's gate for each call, in order, and returns one verdict per call, each an
// Allow or a Deny. Without a gate every call is allowed as it is.
//
// Fails closed: a gate that throws (a Python gate that raises, is not callable or returns no
// ToolDecision) denies that call, with a reason naming the failure. The first Interrupt throws
// NodeInterrupt, before the later calls are consulted: its reason is the verdict's, its value
// {"reason": ..., "tool_call": {"id", "name", "arguments"}, "value": the verdict's payload or
// null}, so RunResult.interrupt_value["value"] is what the gate wants the human to see. The
// answer to it is the gate's: resuming does not add it to "messages" as a user turn.
asio::awaitable<std::vector<ToolDecision>> gate_tool_calls(const std::vector<ToolCall>& calls,
                                                           const RunContext& run);

}  // namespace brindlax::graph
