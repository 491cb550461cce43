#pragma once

// The tool calls of the model's last turn, as the agent loop reads them. A call whose arguments
// the provider could not read as a JSON object is left out of the chat message, but the model's
// own message (kept beside it) still holds it, goes back to the model as it came, and must be
// answered like any other call.

#include <optional>
#include <span>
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
std::vector<ToolCall> unanswered_calls(std::span<const qarn::Message> conversation);
// The same for chat messages in their JSON form (message_json.hpp), read as their admission into
// native messages would read them, without making those: cheap enough to read a long thread's
// whole conversation for every new turn.
std::vector<ToolCall> unanswered_chat_calls(std::span<const json* const> conversation);
// The calls a chat message in its JSON form makes, read the same way.
std::vector<ToolCall> chat_message_calls(const json& message);

// The calls as an error names them: "call-1" (search), "call-2" (lookup).
std::string named_calls(const std::vector<ToolCall>& calls);

// How errors that refuse such calls advise mending a conversation that holds them, whatever left
// it so: resuming its thread cannot help once later messages follow the calls' turn.
inline constexpr const char* MEND_UNANSWERED_CALLS =
    "Answer each call with a tool message right after its turn: write the thread's messages back "
    "with them (engine.update_state(thread_id, [ChannelWrite(\"messages\", mended, "
    "ChannelWrite.Mode.OVERWRITE)]); docs/runs.md, \"A turn cut short in its tool step\")";

}  // namespace brindlax::graph
