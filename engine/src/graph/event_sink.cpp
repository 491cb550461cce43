#include "event_sink.hpp"

#include <utility>

namespace brindlax::graph {
namespace {

bool admits(StreamMode mode, StreamMode kind) { return (mode & kind) == kind; }

// The stream mode that admits an event a node emits itself.
StreamMode kind_of(GraphEvent::Type type) {
    switch (type) {
        case GraphEvent::Type::LLM_TOKEN:
            return StreamMode::TOKENS;
        case GraphEvent::Type::CHANNEL_WRITE:
            return StreamMode::UPDATES;
        default:
            return StreamMode::EVENTS;
    }
}

}  // namespace

EventSink::EventSink(EventCallback callback, StreamMode mode)
    : callback_(std::move(callback)), mode_(mode) {
    if (!callback_) return;
    node_stream_ = [callback = callback_, mode](const GraphEvent& event) {
        if (admits(mode, kind_of(event.type))) callback(event);
    };
}

void EventSink::emit(StreamMode kind, GraphEvent::Type type, const std::string& node,
                     json data) const {
    if (!callback_ || !admits(mode_, kind)) return;
    callback_(GraphEvent{type, node, std::move(data)});
}

}  // namespace brindlax::graph
