#pragma once

// The engine's byte form of native messages. It keeps every field of every part, the native
// replay payload and the wire output, so decoding gives back the same messages byte for byte:
// strings are kept as raw bytes (UTF-8 or not), JSON documents as their compact text.
//
// The form is length-prefixed binary with little-endian integers; it is versioned by whoever
// stores it (the native archive's record header), not by the codec.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qarn/message.hpp"

namespace qarn {

// Bounds on what encode_messages writes and decode_messages reads.
struct MessageCodecLimits {
    std::uint64_t max_messages = 0;        // messages in one list
    std::uint64_t max_parts = 0;           // parts of all messages of one list together
    std::uint64_t max_json_depth = 0;      // nesting of any JSON document (a scalar has depth 0)
    std::uint64_t max_document_bytes = 0;  // compact text of any JSON document
};

// The messages cannot be encoded within the limits, or the bytes are no encoded message list.
// The message never quotes message content.
class MessageCodecError : public std::runtime_error {
  public:
    enum class Reason { Limit, Malformed };

    MessageCodecError(Reason reason, const std::string& message)
        : std::runtime_error(message), reason_(reason) {}

    Reason reason() const noexcept { return reason_; }

  private:
    Reason reason_;
};

// The byte form of `messages`. Throws MessageCodecError (Limit) past a limit: every document is
// checked as decode_messages will read it, so what encodes within limits decodes within them.
std::string encode_messages(const std::vector<Message>& messages, const MessageCodecLimits& limits);

// The messages of a byte form that encode_messages wrote. Throws MessageCodecError: Limit past a
// limit, Malformed for bytes that are cut short, carry trailing bytes or hold values no message
// has (an unknown part kind or enumeration value, a document that is not JSON).
std::vector<Message> decode_messages(std::string_view bytes, const MessageCodecLimits& limits);

// The byte form of parts alone, unlimited: what a native replay payload's parts digest is
// computed over.
std::string encode_parts(const std::vector<Part>& parts);

}  // namespace qarn
