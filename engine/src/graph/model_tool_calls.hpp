#pragma once

// The tool calls of the model's last turn, as the agent loop reads them. A call whose arguments
// the provider could not read as a JSON object is left out of the chat message, but the model's
// own message (kept beside it) still holds it, goes back to the model as it came, and must be
// answered like any other call.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/channel_value.hpp"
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
// native messages would read them, without making those. A call is read for its id and name
// alone, which pair it with its result and name it: one that admission refuses (its arguments
// not their JSON text) is refused, with its message named, by whatever admits the messages.
struct CallsRead {
    std::vector<ToolCall> unanswered;
    // How many of the first `within` messages answer every call they make: the start of the last
    // turn that opens among them when no turn before it leaves a call unanswered, or all of them
    // when none does.
    std::size_t settled = 0;
};
CallsRead read_chat_calls(std::span<const json* const> conversation, std::size_t within);
// The calls a chat message in its JSON form makes, read the same way.
std::vector<ToolCall> chat_message_calls(const json& message);
// The messages of `messages` (a "messages" channel's value) from the one at `from` on.
std::vector<const json*> chat_messages_from(const ChannelValue& messages, std::size_t from);

// How many leading messages of a "messages" channel's value answer every tool call they make,
// each in the messages right after its turn. Any value that keeps those messages (one appended
// to it) can hold unanswered calls only in the messages after them, so a new turn's check reads
// only those: what the thread gained since the last count, whatever its length.
class AnsweredCalls {
  public:
    AnsweredCalls() = default;
    // `count` leading messages of `messages`, as a checkpoint recorded them; a count past the
    // end of `messages` counts none.
    AnsweredCalls(ChannelValue messages, std::size_t count);

    std::size_t count() const { return count_; }
    // The count for `messages`: this one while `messages` keeps the messages counted, else 0.
    std::size_t count_in(const ChannelValue& messages) const;
    // The count for `messages` (count_in), reading none of them.
    void move_to(const ChannelValue& messages);
    // The same, then counts on, reading `messages` from the count on.
    void count_on(const ChannelValue& messages);

  private:
    ChannelValue messages_;
    std::size_t count_ = 0;
};

// The calls as an error names them: "call-1" (search), "call-2" (lookup).
std::string named_calls(const std::vector<ToolCall>& calls);

// How errors that refuse such calls advise mending a conversation that holds them, whatever left
// it so: resuming its thread cannot help once later messages follow the calls' turn.
inline constexpr const char* MEND_UNANSWERED_CALLS =
    "Answer each call with a tool message right after its turn: write the thread's messages back "
    "with them (engine.update_state(thread_id, [ChannelWrite(\"messages\", mended, "
    "ChannelWrite.Mode.OVERWRITE)]); docs/runs.md, \"A turn cut short in its tool step\")";

}  // namespace brindlax::graph
