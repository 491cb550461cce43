/*
 * Makes and reads back context artifacts. create checks each field and digests the content. It
 * then writes the canonical form with the content as a payload, bound to the body by
 * content_digest. parse reads a stored text field by field, re-makes the artifact through create,
 * and requires the result to match the stored text byte for byte. Because parse always goes
 * through create, any text that reads back satisfies every rule create keeps.
 */
#include "brindlax/context/context_artifact.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "canonical_form.hpp"
#include "record_names.hpp"

namespace brindlax {
namespace {

using context_detail::CanonicalForm;
using context_detail::CanonicalReader;
using context_detail::FieldCheck;

constexpr const char* kRecord = "context_artifact";
constexpr const char* kWhat = "ContextArtifact";

// A source window is all or nothing. With no source_feed_id, the digest must be empty and both
// sequences zero, and RawHistory is refused. With a feed, source_digest must be a digest and the
// window at least one long: 4..4 passes, 4..3 fails and 0..2 fails.
void check_source(const FieldCheck& check, const ContextArtifactData& data) {
    if (data.source_feed_id.empty()) {
        if (!data.source_digest.empty() || data.covers_from_sequence != 0 ||
            data.covers_through_sequence != 0) {
            check.fail("source_feed_id", "must name the feed the source window belongs to");
        }
        if (data.kind == ContextArtifactKind::RawHistory) {
            check.fail("source_feed_id", "must name the feed of raw history");
        }
        return;
    }
    check.digest("source_digest", data.source_digest);
    if (data.covers_from_sequence == 0) check.fail("covers_from_sequence", "must be at least 1");
    if (data.covers_through_sequence < data.covers_from_sequence) {
        check.fail("covers_through_sequence", "must not come before covers_from_sequence");
    }
}

// The content itself stays out of the body and only content_digest is written, so the id covers
// the content through its digest alone.
json body_of(const ContextArtifactData& data, const std::string& content_digest) {
    json body = context_detail::record_body(kRecord);
    body["kind"] = context_detail::kArtifactKinds.name(data.kind);
    body["producer_id"] = data.producer_id;
    body["source_digest"] = data.source_digest;
    body["source_feed_id"] = data.source_feed_id;
    body["covers_from_sequence"] = data.covers_from_sequence;
    body["covers_through_sequence"] = data.covers_through_sequence;
    body["media_type"] = data.media_type;
    body["placement"] = context_detail::kPlacements.name(data.placement);
    body["priority"] = data.priority;
    body["required"] = data.required;
    body["content_digest"] = content_digest;
    return body;
}

}  // namespace

ContextArtifact ContextArtifact::create(ContextArtifactData data) {
    const FieldCheck check(kWhat);
    check.member("kind", context_detail::kArtifactKinds, data.kind);
    check.non_empty("producer_id", data.producer_id);
    check.non_empty("media_type", data.media_type);
    check.member("placement", context_detail::kPlacements, data.placement);
    check_source(check, data);
    std::string content_digest;
    // fail throws, so a content without canonical text never reaches canonical_form with an empty
    // digest; the error is raised again under the field name content.
    try {
        content_digest = canonical_digest(data.content);
    } catch (const std::invalid_argument& error) {
        check.fail("content", error.what());
    }
    CanonicalForm form = context_detail::canonical_form(kWhat, body_of(data, content_digest),
                                                        json{{"content", data.content}});
    return ContextArtifact(make_content(std::move(data), std::move(form.id), std::move(form.text),
                                        std::move(content_digest)));
}

ContextArtifact ContextArtifact::parse(std::string_view text) {
    CanonicalReader stored(text, kRecord, kWhat);
    JsonFieldReader& fields = stored.fields();
    ContextArtifactData data;
    data.kind = fields.member("kind", context_detail::kArtifactKinds);
    data.producer_id = fields.text("producer_id");
    data.source_digest = fields.text("source_digest");
    data.source_feed_id = fields.text("source_feed_id");
    data.covers_from_sequence = fields.unsigned64("covers_from_sequence");
    data.covers_through_sequence = fields.unsigned64("covers_through_sequence");
    data.media_type = fields.text("media_type");
    data.placement = fields.member("placement", context_detail::kPlacements);
    data.priority = fields.int32("priority");
    data.required = fields.flag("required");
    // The stored digest is kept apart because create recomputes it from the content. Comparing the
    // two below gives a sharper message than the byte comparison in require_same would.
    const std::string stored_content_digest = fields.text("content_digest");
    data.content = fields.value("content");

    ContextArtifact artifact = create(std::move(data));
    if (artifact.content_digest() != stored_content_digest) {
        throw std::invalid_argument(std::string(kWhat) +
                                    ": the content does not match its stored digest " +
                                    stored_content_digest);
    }
    stored.require_same(artifact);
    return artifact;
}

}  // namespace brindlax
