/*
 * Makes and reads back context epochs, which link into a chain per run through sequence and
 * predecessor_id. create checks the fields and writes a canonical form with no payloads. parse
 * reads every field, re-makes the epoch through create, and requires the stored id and text to
 * match it exactly.
 */
#include "brindlax/context/context_epoch.hpp"

#include <utility>

#include "canonical_form.hpp"
#include "record_names.hpp"

namespace brindlax {
namespace {

using context_detail::CanonicalForm;
using context_detail::CanonicalReader;
using context_detail::FieldCheck;

constexpr const char* kRecord = "context_epoch";
constexpr const char* kWhat = "ContextEpoch";

void check(const ContextEpochData& data) {
    const FieldCheck check(kWhat);
    check.non_empty("run_id", data.run_id);
    if (data.sequence == 0) check.fail("sequence", "must be at least 1");
    check.optional_digest("predecessor_id", data.predecessor_id);
    // The first epoch starts the chain and later ones link back. Sequence 1 takes no
    // predecessor_id and any higher sequence needs one, which the line above has already checked
    // to be a digest when present.
    if (data.sequence == 1 && data.predecessor_id) {
        check.fail("predecessor_id", "must be absent for the first epoch of a run");
    }
    if (data.sequence > 1 && !data.predecessor_id) {
        check.fail("predecessor_id", "must name the epoch before this one");
    }
    check.non_empty("feed_id", data.feed_id);
    if (data.raw_from_sequence == 0) check.fail("raw_from_sequence", "must be at least 1");
    // The raw window may be empty: from 5 through 4 holds no entries and passes, while through 3
    // fails. The zero check above throws first, so raw_from_sequence - 1 is only computed for a
    // value of at least 1.
    if (data.raw_through_sequence < data.raw_from_sequence - 1) {
        check.fail("raw_through_sequence", "must not come before raw_from_sequence - 1");
    }
    check.digest("raw_window_digest", data.raw_window_digest);
    check.distinct_digests("artifact_ids", data.artifact_ids);
    check.member("guarantee_profile", context_detail::kGuaranteeProfiles, data.guarantee_profile);
}

CanonicalForm form_of(const ContextEpochData& data) {
    json body = context_detail::record_body(kRecord);
    body["run_id"] = data.run_id;
    body["sequence"] = data.sequence;
    // An absent predecessor is written as JSON null rather than left out, so every epoch body has
    // the field.
    body["predecessor_id"] = data.predecessor_id ? json(*data.predecessor_id) : json(nullptr);
    body["feed_id"] = data.feed_id;
    body["raw_from_sequence"] = data.raw_from_sequence;
    body["raw_through_sequence"] = data.raw_through_sequence;
    body["raw_window_digest"] = data.raw_window_digest;
    body["artifact_ids"] = data.artifact_ids;
    body["guarantee_profile"] = context_detail::kGuaranteeProfiles.name(data.guarantee_profile);
    return context_detail::canonical_form(kWhat, std::move(body));
}

}  // namespace

ContextEpoch ContextEpoch::create(ContextEpochData data) {
    check(data);
    CanonicalForm form = form_of(data);
    return ContextEpoch(make_content(std::move(data), std::move(form.id), std::move(form.text)));
}

ContextEpoch ContextEpoch::parse(std::string_view text) {
    CanonicalReader stored(text, kRecord, kWhat);
    JsonFieldReader& fields = stored.fields();
    ContextEpochData data;
    data.run_id = fields.text("run_id");
    data.sequence = fields.unsigned64("sequence");
    data.predecessor_id = fields.optional_text("predecessor_id");
    data.feed_id = fields.text("feed_id");
    data.raw_from_sequence = fields.unsigned64("raw_from_sequence");
    data.raw_through_sequence = fields.unsigned64("raw_through_sequence");
    data.raw_window_digest = fields.text("raw_window_digest");
    data.artifact_ids = fields.texts("artifact_ids");
    data.guarantee_profile = fields.member("guarantee_profile", context_detail::kGuaranteeProfiles);
    ContextEpoch epoch = create(std::move(data));
    stored.require_same(epoch);
    return epoch;
}

}  // namespace brindlax
