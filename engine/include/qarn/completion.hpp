#pragma once

// What a provider call produced: a completion when it ended normally, a partial completion for
// whatever arrived before it failed.

#include <optional>
#include <vector>

#include "qarn/attempt_evidence.hpp"
#include "qarn/content_parts.hpp"
#include "qarn/message.hpp"
#include "qarn/raw_wire.hpp"
#include "qarn/stop_reason.hpp"
#include "qarn/usage.hpp"

namespace qarn {

struct Completion {
    std::vector<Message> messages;
    StopReason stop;
    Usage usage;
    SharedDocument wire_envelope;  // the response around the messages, as the provider sent it
    AttemptEvidence attempt;
    std::vector<RawWire> raw_events;
};

// A failed call's output so far. It has no stop reason when the response broke off before the
// provider said why it stopped.
struct PartialCompletion {
    std::vector<Message> messages;
    Usage usage;
    std::optional<StopReason> stop;
    SharedDocument wire_envelope;
    std::vector<RawWire> raw_events;
};

}  // namespace qarn
