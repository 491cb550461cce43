#pragma once

// A runtime history record: one message of a conversation feed, with its place in the feed
// (sequence number, predecessor), where it came from (trust class, source payload) and the
// native provider message itself. Records are immutable and content-addressed: the id is a
// digest over every field, the message bound in through its own digest (docs/context.md).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brindlax/context/canonical_record.hpp"
#include "brindlax/json.hpp"
#include "qarn/message.hpp"

namespace qarn {
class NativeArchive;
}

namespace brindlax {

// How far the content of a record may be trusted, from outside input to the host's own policy.
enum class RuntimeTrustClass : std::uint8_t {
    UntrustedInput = 0,
    ModelOutput = 1,
    ToolOutput = 2,
    Developer = 3,
    HostPolicy = 4
};

// The fields a history record is made from.
struct RuntimeHistoryRecordData {
    std::string feed_id;
    std::uint64_t sequence = 0;  // 1 for the first record of a feed
    std::string message_id;      // unique within the feed
    RuntimeTrustClass trust = RuntimeTrustClass::UntrustedInput;
    qarn::Message message;
    // What the message was made from (for example the request a user sent) and its media type;
    // both or neither.
    std::optional<json> source_payload;
    std::optional<std::string> source_media_type;
    // The id of an earlier record of the feed that this one follows or answers.
    std::optional<std::string> predecessor_id;
};

class RuntimeHistoryRecord : public CanonicalRecord<RuntimeHistoryRecordData> {
  public:
    // Checks every field and derives the id. Throws std::invalid_argument naming the field for a
    // record it refuses: an empty feed or message id, sequence 0, a predecessor that is no record
    // id, a media type without a payload or a payload without one, a JSON null payload, an
    // enumeration value that names no member, or text that is not UTF-8.
    static RuntimeHistoryRecord create(RuntimeHistoryRecordData data);
    // Reads a text that serialize_canonical wrote, re-deriving the message digest and the id. A
    // text whose message is kept in a native archive needs that archive and the owner id it was
    // kept under. Throws std::invalid_argument for any other text, a stored id or digest that
    // does not match the content, a text that is not in canonical form, or a message the archive
    // does not give back for that owner.
    static RuntimeHistoryRecord parse(std::string_view stored_bytes,
                                      const std::shared_ptr<qarn::NativeArchive>& archive = nullptr,
                                      std::string_view owner_id = {});

    // The canonical text with the message written out in full.
    using CanonicalRecord::serialize_canonical;
    // The canonical text with the message kept in `archive` under `owner_id` (the archive's
    // binding), the text naming it by the archive's reference; the id stays the same. Without an
    // archive, the text of serialize_canonical(). Throws std::invalid_argument for an empty owner
    // id with an archive (an empty owner names nobody), std::runtime_error when the archive does
    // not keep the message.
    std::string serialize_canonical(const std::shared_ptr<qarn::NativeArchive>& archive,
                                    std::string_view owner_id) const;

    const std::string& feed_id() const { return data().feed_id; }
    std::uint64_t sequence() const { return data().sequence; }
    const std::string& message_id() const { return data().message_id; }
    RuntimeTrustClass trust() const { return data().trust; }
    const qarn::Message& message() const { return data().message; }
    // The message, held as long as the pointer is: a request can carry it without a copy.
    std::shared_ptr<const qarn::Message> shared_message() const {
        return shared_member(data().message);
    }
    const std::optional<json>& source_payload() const { return data().source_payload; }
    const std::optional<std::string>& source_media_type() const { return data().source_media_type; }
    const std::optional<std::string>& predecessor_id() const { return data().predecessor_id; }
    // The digest of the message's canonical form.
    const std::string& message_digest() const { return payload_digest(); }

  private:
    using CanonicalRecord::CanonicalRecord;

    // The canonical text that names the message by a native archive's reference.
    std::string text_with_reference(const std::string& reference) const;
};

// The digest of a native message's canonical form, as a history record binds its message
// (message_digest()). Throws std::invalid_argument for a message without canonical form.
std::string native_message_digest(const qarn::Message& message);

}  // namespace brindlax
