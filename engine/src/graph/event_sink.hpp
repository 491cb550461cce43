#pragma once

#include <string>
#include <utility>

#include "brindlax/graph/graph_event.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/stream_mode.hpp"

namespace brindlax::graph {

// Delivers a streamed run's events to its callback, admitting each kind only when the run's
// stream mode asks for it:
//   EVENTS:  NODE_START, NODE_END, INTERRUPT, and ERROR when a node fails for good;
//   TOKENS:  LLM_TOKEN events that nodes emit;
//   UPDATES: a CHANNEL_WRITE per write applied, named after the writing node;
//   VALUES:  a CHANNEL_WRITE with an empty node name and every channel's value, after the
//            input and after each super-step;
//   DEBUG:   an ERROR for each failed attempt that will be retried.
// Events that nodes emit themselves are admitted by their type.
class EventSink {
  public:
    EventSink() = default;
    EventSink(EventCallback callback, StreamMode mode);

    // Whether anybody listens: only streamed runs have a callback.
    bool listening() const noexcept { return static_cast<bool>(callback_); }
    // Delivers an event of `kind`. Its data is made only when the event is admitted: runs that
    // nobody streams make none, however large the state.
    template <class MakeData>
    void emit(StreamMode kind, GraphEvent::Type type, const std::string& node,
              MakeData&& make_data) const {
        if (admits(kind)) deliver(GraphEvent{type, node, std::forward<MakeData>(make_data)()});
    }
    // What nodes get as NodeInput::stream; null when nobody listens.
    const EventCallback* node_stream() const noexcept {
        return listening() ? &node_stream_ : nullptr;
    }

  private:
    bool admits(StreamMode kind) const noexcept;
    void deliver(const GraphEvent& event) const;

    EventCallback callback_;
    StreamMode mode_ = StreamMode::ALL;
    EventCallback node_stream_;
};

}  // namespace brindlax::graph
