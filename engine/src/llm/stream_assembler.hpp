#pragma once

// Builds the messages of a streamed reply from its events, the same events the request's
// observer sees, so what the observer saw and what the outcome holds cannot drift apart.
// Family independent: codecs only emit events.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec_support.hpp"
#include "qarn/completion.hpp"
#include "qarn/runtime/semantic_limits.hpp"
#include "qarn/stream_event.hpp"

namespace brindlax::llm {

class StreamAssembler {
  public:
    explicit StreamAssembler(qarn::SemanticLimits limits) : limits_(limits) {}

    // Applies one event. For a part seal it returns the sealed part's whole text, the seal's
    // snapshot, valid until the next call. Throws MalformedReply for an event about a message or
    // part that is not open, ReplyLimitExceeded past a semantic limit.
    std::optional<std::string_view> apply(const qarn::StreamEvent& event);

    // A message has begun: output has arrived.
    bool has_output() const { return !messages_.empty(); }

    // The reply as a completion: every message, the stop reason (Unknown when none came), the
    // last usage and the response envelope.
    qarn::Completion completion() const;
    // What arrived so far, for a call that failed. Parts still open are cut short: an open tool
    // call becomes an InvalidToolCall whose reason is Truncated.
    qarn::PartialCompletion partial() const;

  private:
    struct PartSlot {
        qarn::PartKind kind = qarn::PartKind::Text;
        qarn::PartHeader header;
        std::string content;
        std::optional<std::string> signature;
        qarn::SharedDocument seal_metadata;
        bool sealed = false;
    };
    struct MessageSlot {
        std::string id;
        qarn::Role role = qarn::Role::Assistant;
        std::vector<PartSlot> parts;
        std::shared_ptr<const qarn::NativeContext> native_context;
        qarn::SharedDocument wire_output;
        std::uint64_t content_bytes = 0;
        bool sealed = false;
    };
    struct PartAddress {
        std::size_t message = 0;
        std::size_t part = 0;
    };

    void begin_message(const qarn::MessageBegin& begin);
    void begin_part(const qarn::PartBegin& begin);
    void extend_part(const qarn::PartDelta& delta);
    std::string_view seal_part(const qarn::PartSeal& seal);
    void seal_message(const qarn::MessageSeal& seal);
    PartSlot& open_part(qarn::LocalId id);
    std::vector<qarn::Message> messages() const;
    qarn::Part part_of(const PartSlot& slot) const;
    ArgumentsEnd arguments_end(const PartSlot& slot) const;

    qarn::SemanticLimits limits_;
    std::vector<MessageSlot> messages_;
    std::map<std::uint32_t, std::size_t> message_index_;
    std::map<std::uint32_t, PartAddress> part_index_;
    std::optional<qarn::StopReason> stop_;
    qarn::Usage usage_;
    qarn::SharedDocument envelope_;
};

}  // namespace brindlax::llm
