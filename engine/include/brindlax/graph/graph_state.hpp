#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/graph/channel_value.hpp"
#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/provider_records.hpp"
#include "brindlax/json.hpp"
#include "qarn/message.hpp"
#include "qarn/outcome.hpp"

namespace brindlax::graph {

// The channels of a running graph: one JSON value per declared channel, and per channel the
// number of writes it has taken (its version).
//
// Nodes and conditions read a GraphState; only the runner changes one, between super-steps.
// Copies are cheap: channel values are shared and immutable (ChannelValue), a write replaces
// the written channel's value instead of changing it, and an appended array shares every
// element it held. Readers that need part of a channel (its last message) read it through
// value() without copying the rest; get() copies the whole value.
//
// A task started by a Send sees the step's state with the Send's input laid over it: get()
// and values() answer from the input first, for channel and non-channel keys alike.
//
// Native provider messages: a write that carries them (ChannelWrite::native_messages) leaves
// them captured beside the portable messages they were projected into. A captured message
// stands for an element of its channel's array for as long as an equal element still stands
// there, in the same order; a reducer that changes or drops the element drops the capture.
// Captures live with the state in memory only: a state read back from a checkpoint has none.
class GraphState {
  public:
    // The channel's current value; null for a key the state does not hold.
    json get(const std::string& channel) const;
    // The same, shared instead of copied.
    ChannelValue value(const std::string& channel) const;
    // The "messages" channel read as chat messages (brindlax/graph/message_json.hpp).
    ChatMessageList get_messages() const;
    // The channel's messages, shared: none for a null channel; throws std::invalid_argument
    // when the channel holds something other than an array.
    ChannelValue message_values(const std::string& channel) const;
    // The channel's messages as native provider messages: the captured native message where
    // there is one, else the chat message admitted by brindlax::portable_message without its
    // reasoning (which admission never imports). Empty for a null channel; throws
    // std::invalid_argument when the channel holds no array of messages or admission refuses
    // a message.
    std::vector<qarn::Message> get_provider_messages(const std::string& channel) const;
    // The captured native messages of the channel's messages, in order; empty when none of
    // them was captured.
    std::optional<std::vector<qarn::Message>> captured_provider_messages(
        const std::string& channel) const;
    // The last of them, without copying the others.
    std::optional<qarn::Message> last_captured_provider_message(const std::string& channel) const;
    // The outcomes of provider calls the run has recorded so far (RunContext::provider_outcomes),
    // in the order recorded; empty for a state outside a run.
    std::vector<qarn::SharedOutcome> provider_outcomes() const;
    // {"channels": {name: {"value": v, "version": n}}, "global_version": n}: the channels as
    // they are checkpointed, without a Send's input.
    json serialize() const;
    // {name: value} for every channel, with a Send's input laid over it.
    json values() const;
    std::vector<std::string> channel_names() const;
    bool has_channel(const std::string& channel) const { return channels_.count(channel) != 0; }
    std::uint64_t channel_version(const std::string& channel) const;
    // Every channel's value and version, shared, without a Send's input.
    struct VersionedValue {
        ChannelValue value;
        std::uint64_t version = 0;
    };
    std::map<std::string, VersionedValue> versioned_values() const;
    // Sum of all channel versions: changes whenever any channel is written.
    std::uint64_t global_version() const;

    // Runner side. declare() adds a channel at version 0; assign() replaces its value and
    // counts one write; restore() sets value and version as a checkpoint recorded them, without
    // captures. Captures that no longer stand in a channel's new value are dropped.
    void declare(const std::string& channel, json initial);
    void assign(const std::string& channel, json value);
    // As assign(), with the value `write` gives its channel (the written value itself for an
    // OVERWRITE, the reducer's result for a REDUCE), capturing the native messages the write
    // carries. An OVERWRITE that carries natives replaces the channel's earlier captures.
    void apply(const ChannelWrite& write, ChannelValue value);
    void restore(const std::string& channel, ChannelValue value, std::uint64_t version);
    // Lets the state, and every copy made of it from now on, read the run's outcome record.
    void read_outcomes_from(std::shared_ptr<const ProviderOutcomes> outcomes) {
        outcomes_ = std::move(outcomes);
    }
    // This state as a task started by a Send sees it; `input` must be an object.
    GraphState with_send_input(json input) const;

  private:
    // A native message and the portable message it was projected into.
    struct CapturedMessage {
        json portable;
        std::shared_ptr<const qarn::Message> native;
        // The element it stands for in its channel's value; unset for a capture not placed yet.
        std::optional<std::size_t> index;
    };
    using CapturedMessages = std::vector<CapturedMessage>;

    struct Channel {
        ChannelValue value;
        std::uint64_t version = 0;
        std::shared_ptr<const CapturedMessages> captured = nullptr;  // null: nothing captured
    };

    Channel& channel(const std::string& name);
    // Replaces the channel's value, counts one write and keeps the candidates that stand in it.
    static void store(Channel& target, ChannelValue value, CapturedMessages candidates);
    // The captures that stand in what the state reads for `channel` (a Send's input
    // included), each placed; null when none does.
    std::shared_ptr<const CapturedMessages> standing_captures(const std::string& channel) const;
    // The candidates that stand in `messages`, each placed: in order, each takes the first
    // equal element after the one the previous capture took. A capture placed in a value whose
    // first `shared` elements `messages` shares keeps its place without a look, as long as
    // every capture before it kept its own, so a channel that only grows is not searched.
    static CapturedMessages place_captured(const ChannelValue& messages,
                                           const CapturedMessages& candidates, std::size_t shared);

    std::map<std::string, Channel> channels_;
    std::shared_ptr<const json> send_input_;
    std::shared_ptr<const ProviderOutcomes> outcomes_;
};

}  // namespace brindlax::graph
