#pragma once

// A context artifact: one piece of governed context put in front of a model (a summary derived
// from history, a required skill, a hook's output, a hard constraint), with who produced it, the
// feed window it was derived from, where it goes in the prompt and its JSON content. Immutable
// and content-addressed like every context record (docs/context.md).

#include <cstdint>
#include <string>
#include <string_view>

#include "brindlax/context/canonical_record.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

enum class ContextArtifactKind : std::uint8_t {
    RawHistory = 0,
    DerivedContext = 1,
    RequiredSkill = 2,
    HookOutput = 3,
    HardConstraint = 4
};

// Where the artifact goes relative to the latest user message.
enum class ContextPlacement : std::uint8_t { BeforeLatestUser = 0, AfterLatestUser = 1 };

struct ContextArtifactData {
    ContextArtifactKind kind = ContextArtifactKind::DerivedContext;
    std::string producer_id;
    // The history the artifact was derived from: the digest of the feed window
    // covers_from_sequence..covers_through_sequence of source_feed_id, as a context store's
    // snapshot gives it. All empty and zero for an artifact derived from no history.
    std::string source_digest;
    std::string source_feed_id;
    std::uint64_t covers_from_sequence = 0;
    std::uint64_t covers_through_sequence = 0;
    std::string media_type;
    ContextPlacement placement = ContextPlacement::BeforeLatestUser;
    std::int32_t priority = 0;
    bool required = false;
    json content;
};

class ContextArtifact : public CanonicalRecord<ContextArtifactData> {
  public:
    // Checks every field and derives the content digest and the id. Throws std::invalid_argument
    // naming the field for an artifact it refuses: an empty producer or media type, a source
    // window that is incomplete, reversed or starts at 0, a source digest that is no digest, raw
    // history without a source, an enumeration value that names no member, or content without
    // canonical text (NaN, infinity, text that is not UTF-8).
    static ContextArtifact create(ContextArtifactData data);
    // Reads a text that serialize_canonical() wrote, re-deriving the content digest and the id.
    static ContextArtifact parse(std::string_view text);

    ContextArtifactKind kind() const { return data().kind; }
    const std::string& producer_id() const { return data().producer_id; }
    const std::string& source_digest() const { return data().source_digest; }
    const std::string& source_feed_id() const { return data().source_feed_id; }
    std::uint64_t covers_from_sequence() const { return data().covers_from_sequence; }
    std::uint64_t covers_through_sequence() const { return data().covers_through_sequence; }
    const std::string& media_type() const { return data().media_type; }
    ContextPlacement placement() const { return data().placement; }
    std::int32_t priority() const { return data().priority; }
    bool required() const { return data().required; }
    const std::string& content_digest() const { return payload_digest(); }
    json content() const { return data().content; }

  private:
    using CanonicalRecord::CanonicalRecord;
};

}  // namespace brindlax
