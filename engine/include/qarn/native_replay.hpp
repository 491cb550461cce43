#pragma once

// What a provider returned for one message in its own wire form, kept beside the typed parts so
// the message can be sent back to the same provider family exactly as it came.

#include <memory>
#include <string>

#include "qarn/content_parts.hpp"
#include "qarn/native_context.hpp"

namespace qarn {

struct NativeReplayPayload {
    NativeContext context;  // the family and model the items belong to
    SharedDocument items;   // the message's output items as the provider sent them
    // False when the response ended before the message was sealed; such a payload is kept for
    // the record but never replayed.
    bool complete = false;
    // SHA-256 (raw bytes) of the byte form of the parts the items were read into
    // (qarn/message_codec.hpp): whether a message still holds the parts its payload stands for.
    std::string parts_digest;
};

}  // namespace qarn
