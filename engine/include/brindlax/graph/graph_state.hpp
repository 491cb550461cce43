#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brindlax/chat.hpp"
#include "brindlax/json.hpp"

namespace brindlax::graph {

// The channels of a running graph: one JSON value per declared channel, and per channel the
// number of writes it has taken (its version).
//
// Nodes and conditions read a GraphState; only the runner changes one, between super-steps.
// Copies are cheap: channel values are shared, immutable JSON, and a write replaces the
// written channel's value instead of changing it.
//
// A task started by a Send sees the step's state with the Send's input laid over it: get()
// and values() answer from the input first, for channel and non-channel keys alike.
class GraphState {
  public:
    // The channel's current value; null for a key the state does not hold.
    json get(const std::string& channel) const;
    // The "messages" channel read as chat messages (brindlax/graph/message_json.hpp).
    ChatMessageList get_messages() const;
    // {"channels": {name: {"value": v, "version": n}}, "global_version": n}: the channels as
    // they are checkpointed, without a Send's input.
    json serialize() const;
    // {name: value} for every channel, with a Send's input laid over it.
    json values() const;
    std::vector<std::string> channel_names() const;
    bool has_channel(const std::string& channel) const { return channels_.count(channel) != 0; }
    std::uint64_t channel_version(const std::string& channel) const;
    // Sum of all channel versions: changes whenever any channel is written.
    std::uint64_t global_version() const;

    // Runner side. declare() adds a channel at version 0; assign() replaces its value and
    // counts one write; restore() sets value and version as a checkpoint recorded them.
    void declare(const std::string& channel, json initial);
    void assign(const std::string& channel, json value);
    void restore(const std::string& channel, json value, std::uint64_t version);
    // This state as a task started by a Send sees it; `input` must be an object.
    GraphState with_send_input(json input) const;

  private:
    struct Channel {
        std::shared_ptr<const json> value;
        std::uint64_t version = 0;
    };

    Channel& channel(const std::string& name);

    std::map<std::string, Channel> channels_;
    std::shared_ptr<const json> send_input_;
};

}  // namespace brindlax::graph
