#pragma once

// The tool calls of the model's last turn, as the agent loop reads them. A call whose arguments
// the provider could not read as a JSON object is left out of the chat message, but the model's
// own message (kept beside it) still holds it, goes back to the model as it came, and must be
// answered like any other call.

#include <optional>
#include <string>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/json.hpp"
#include "qarn/message.hpp"

namespace brindlax::graph {

struct PendingCall {
    ToolCall call;
    bool runnable = true;  // false: its arguments are not a JSON object
};

// The model's own message behind `last` (the last value of the "messages" channel), when the
// reply was captured there.
std::optional<qarn::Message> captured_last(const GraphState& state, const json& last);

// Every call the model asked the client to run, in the order it asked.
std::vector<PendingCall> client_calls(const qarn::Message& turn);

// The calls to answer: those of the last message, when it is an assistant's.
std::vector<PendingCall> pending_calls(const GraphState& state);

// The client calls of `conversation` that no tool result answers in the messages right after
// their turn. Every provider family refuses a request that sends such a call back.
std::vector<ToolCall> unanswered_calls(const std::vector<qarn::Message>& conversation);

// The calls as an error names them: "call-1" (search), "call-2" (lookup).
std::string named_calls(const std::vector<ToolCall>& calls);

}  // namespace brindlax::graph
