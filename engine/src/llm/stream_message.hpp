#pragma once

// The one assistant message a stream decoder builds, in the engine's stream events: it begins
// the message, numbers its parts (the message is 1, its parts count from 2 and their `order`
// from 0, in the order they open), hands on their deltas and seals them. Decoders of every
// family share it, so their events follow the same rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/llm/wire_codec.hpp"
#include "qarn/native_context.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::llm {

class StreamMessage {
  public:
    static constexpr qarn::LocalId kMessage{1};

    bool begun() const { return begun_; }
    bool sealed() const { return sealed_; }
    // Whether a part of this kind has opened.
    bool has_part(qarn::PartKind kind) const;
    // The bytes handed on so far, of every part and of `part`.
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t bytes(qarn::LocalId part);

    // Begins the message with the provider's id for it (none when empty) and the family and
    // model that produce it. Only the first call does anything.
    void begin(const EventSink& sink, const std::string& vendor_id,
               qarn::NativeContext::Family family, std::string model);
    // Opens a part of the begun message. Throws MalformedReply once the message is sealed.
    qarn::LocalId open(const EventSink& sink, qarn::PartKind kind, qarn::PartHeader header);
    // Hands on bytes of an open part; empty bytes send nothing. Throws MalformedReply for a part
    // that was sealed.
    void extend(const EventSink& sink, qarn::LocalId part, std::string_view bytes,
                qarn::DeltaChannel channel = qarn::DeltaChannel::Content);
    // Seals an open part; a part already sealed stays as it was.
    void seal(const EventSink& sink, qarn::LocalId part,
              qarn::SharedDocument wire_metadata = nullptr);
    // Seals every part still open, in the order they opened, then the message (when it began).
    void seal_all(const EventSink& sink, qarn::SharedDocument wire_output = nullptr);

  private:
    struct OpenPart {
        qarn::LocalId id;
        qarn::PartKind kind;
        std::uint64_t bytes = 0;
        bool sealed = false;
    };

    OpenPart& part(qarn::LocalId id);

    bool begun_ = false;
    bool sealed_ = false;
    std::vector<OpenPart> parts_;  // in the order they opened
    std::uint64_t bytes_ = 0;
};

}  // namespace brindlax::llm
