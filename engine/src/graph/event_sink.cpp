/*
 * Filters a run's events by its stream mode. Events the engine raises pass by the kind it names,
 * and events that nodes emit go through a wrapped callback that checks their type.
 */
#include "event_sink.hpp"

#include <utility>

namespace brindlax::graph {
namespace {

// A mode admits a kind only when every bit of the kind is set in it.
bool mode_admits(StreamMode mode, StreamMode kind) { return (mode & kind) == kind; }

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
    // The lambda holds its own copies of the callback and mode, not a pointer back into this sink.
    node_stream_ = [callback = callback_, mode](const GraphEvent& event) {
        if (mode_admits(mode, kind_of(event.type))) callback(event);
    };
}

bool EventSink::admits(StreamMode kind) const noexcept {
    return callback_ && mode_admits(mode_, kind);
}

void EventSink::deliver(const GraphEvent& event) const { callback_(event); }

}  // namespace brindlax::graph
