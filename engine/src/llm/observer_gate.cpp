/*
 * Passes stream events to an optional observer while capping how many events it sees and how many
 * text bytes they carry. The first limit it reaches, or the first exception the observer throws,
 * sets a flag that silently drops every later event.
 */
#include "observer_gate.hpp"

#include <algorithm>
#include <variant>

namespace brindlax::llm {
namespace {

// Only part deltas and seal snapshots count toward the byte limit.
std::uint64_t text_bytes(const qarn::StreamEvent& event) {
    if (const auto* delta = std::get_if<qarn::PartDelta>(&event)) return delta->bytes.size();
    if (const auto* seal = std::get_if<qarn::PartSeal>(&event)) {
        return seal->snapshot ? seal->snapshot->size() : 0;
    }
    return 0;
}

}  // namespace

void ObserverGate::deliver(const qarn::StreamEvent& event) {
    if (!observer_ || failed_) return;
    const std::uint64_t bytes = text_bytes(event);
    // Checked before counting, so the event that would pass the limit is never delivered.
    if (limits_.max_events && events_ + 1 > *limits_.max_events) {
        failed_ = true;
        throw ObserverFailed(qarn::ErrorKind::ResourceLimit,
                             "The provider-event observer reached its limit of " +
                                 std::to_string(*limits_.max_events) + " events",
                             nullptr);
    }
    // Compares against the remaining budget. For example, with a maximum of 100 and 90 already
    // used, a 20-byte delta throws.
    if (limits_.max_bytes && bytes > *limits_.max_bytes - std::min(bytes_, *limits_.max_bytes)) {
        failed_ = true;
        throw ObserverFailed(qarn::ErrorKind::ResourceLimit,
                             "The provider-event observer reached its limit of " +
                                 std::to_string(*limits_.max_bytes) + " bytes",
                             nullptr);
    }
    events_ += 1;
    bytes_ += bytes;
    try {
        observer_(event);
    } catch (...) {
        // Rethrown as ObserverFailed with the original exception attached, so the call ends.
        failed_ = true;
        throw ObserverFailed(
            qarn::ErrorKind::Cancelled,
            "The provider-event observer raised an exception, which ended the call",
            std::current_exception());
    }
}

}  // namespace brindlax::llm
