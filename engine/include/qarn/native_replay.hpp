#pragma once

// What a provider returned for one message in its own wire form, kept beside the typed parts so
// the message can be sent back to the same provider family exactly as it came.

#include <memory>

#include "qarn/content_parts.hpp"
#include "qarn/native_context.hpp"

namespace qarn {

struct NativeReplayPayload {
    NativeContext context;  // the family and model the items belong to
    SharedDocument items;   // the message's output items as the provider sent them
    // False when the response ended before the message was sealed; such a payload is kept for
    // the record but never replayed.
    bool complete = false;
};

}  // namespace qarn
