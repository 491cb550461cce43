/*
 * Builds, checks and round-trips runtime history records. create validates the data, turns the
 * message into JSON, digests it, and derives the record's id and canonical text with the message
 * inline. parse reads canonical text back, taking the message either inline or from a native
 * archive by its reference. It then rebuilds the record through create and insists that digest, id
 * and text all match what was stored. serialize_canonical with an archive saves the message under
 * the owner and writes the reference in its place, so parse must be given the same archive and
 * owner id.
 */
#include "brindlax/context/history_record.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/canonical_json.hpp"
#include "canonical_form.hpp"
#include "native_message_json.hpp"
#include "qarn/native_archive.hpp"
#include "record_names.hpp"

namespace brindlax {
namespace {

using context_detail::CanonicalForm;
using context_detail::CanonicalReader;
using context_detail::FieldCheck;
using context_detail::read_optional_value;

// kRecord is the record kind written into the body and demanded by the reader; kWhat prefixes
// every error message raised here.
constexpr const char* kRecord = "runtime_history_record";
constexpr const char* kWhat = "RuntimeHistoryRecord";
// The payload field of a text whose message a native archive keeps: the archive's reference.
constexpr const char* kMessageReference = "message_reference";

// The same checks also run on parse, because parse builds its record through create.
void check(const RuntimeHistoryRecordData& data) {
    const FieldCheck check(kWhat);
    check.non_empty("feed_id", data.feed_id);
    if (data.sequence == 0) check.fail("sequence", "must be at least 1");
    check.non_empty("message_id", data.message_id);
    check.member("trust", context_detail::kTrustClasses, data.trust);
    check.optional_digest("predecessor_id", data.predecessor_id);
    // body_of writes an absent payload as JSON null, so a present null could not be told apart
    // from an absent payload once stored.
    if (data.source_payload && data.source_payload->is_null()) {
        check.fail("source_payload", "may not be JSON null: leave it absent instead");
    }
    if (data.source_payload.has_value() != data.source_media_type.has_value()) {
        check.fail("source_media_type", "must be given exactly when source_payload is");
    }
}

json optional_json(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// The body holds every field except the message itself, which it carries only as its digest. The
// message, or its archive reference, goes to canonical_form separately.
json body_of(const RuntimeHistoryRecordData& data, const std::string& message_digest) {
    json body = context_detail::record_body(kRecord);
    body["feed_id"] = data.feed_id;
    body["sequence"] = data.sequence;
    body["message_id"] = data.message_id;
    body["trust"] = context_detail::kTrustClasses.name(data.trust);
    body["message_digest"] = message_digest;
    body["source_payload"] = data.source_payload ? *data.source_payload : json(nullptr);
    body["source_media_type"] = optional_json(data.source_media_type);
    body["predecessor_id"] = optional_json(data.predecessor_id);
    return body;
}

// The archive is handed the owner id as its binding: a message saved for one owner loads only
// for that owner, and an empty id, which names nobody, is refused rather than shared.
void check_archive_owner(std::string_view owner_id) {
    if (owner_id.empty()) {
        throw std::invalid_argument(std::string(kWhat) +
                                    ": owner_id must name the owner whose native archive keeps the "
                                    "message; an empty owner id names nobody");
    }
}

// serialize_canonical saves a one-message list, so zero or several messages under one reference
// means the reference does not lead back to what the record wrote.
qarn::Message load_message(const qarn::NativeArchive& archive, std::string_view reference,
                           std::string_view owner_id) {
    check_archive_owner(owner_id);
    auto loaded = archive.load(reference, owner_id);
    if (const auto* error = std::get_if<qarn::Error>(&loaded)) {
        throw std::invalid_argument(
            std::string(kWhat) +
            ": the native archive does not give back the message: " + error->safe_message);
    }
    auto& messages = std::get<std::vector<qarn::Message>>(loaded);
    if (messages.size() != 1) {
        throw std::invalid_argument(std::string(kWhat) + ": the native archive holds " +
                                    std::to_string(messages.size()) +
                                    " messages under the record's reference, not one");
    }
    return std::move(messages.front());
}

}  // namespace

// Conversion or digest errors from the message are rethrown under the record's name. The digest is
// taken over the message's JSON exactly as native_message_digest takes it.
RuntimeHistoryRecord RuntimeHistoryRecord::create(RuntimeHistoryRecordData data) {
    check(data);
    json message;
    std::string message_digest;
    try {
        message = context_detail::native_message_to_json(data.message);
        message_digest = canonical_digest(message);
    } catch (const std::invalid_argument& error) {
        throw std::invalid_argument(std::string(kWhat) + ": message: " + error.what());
    }
    // The message goes in as an extra member next to the body, so this text carries it inline.
    CanonicalForm form = context_detail::canonical_form(kWhat, body_of(data, message_digest),
                                                        json{{"message", std::move(message)}});
    return RuntimeHistoryRecord(make_content(std::move(data), std::move(form.id),
                                             std::move(form.text), std::move(message_digest)));
}

// archive and owner_id are used only when the stored text holds a message_reference; inline
// records ignore both.
RuntimeHistoryRecord RuntimeHistoryRecord::parse(
    std::string_view stored_bytes, const std::shared_ptr<qarn::NativeArchive>& archive,
    std::string_view owner_id) {
    CanonicalReader stored(stored_bytes, kRecord, kWhat);
    JsonFieldReader& fields = stored.fields();
    RuntimeHistoryRecordData data;
    data.feed_id = fields.text("feed_id");
    data.sequence = fields.unsigned64("sequence");
    data.message_id = fields.text("message_id");
    data.trust = fields.member("trust", context_detail::kTrustClasses);
    const std::string stored_message_digest = fields.text("message_digest");
    std::optional<std::string> reference;
    // A stored reference takes the place of the inline message. Without an archive such a record
    // cannot be read at all.
    if (fields.holds(kMessageReference)) {
        reference = fields.text(kMessageReference);
        if (!archive) {
            throw std::invalid_argument(std::string(kWhat) +
                                        ": the record keeps its message in a native archive; read "
                                        "it with that archive and the owner id it was kept under");
        }
        data.message = load_message(*archive, *reference, owner_id);
    } else {
        data.message = context_detail::native_message_from_json(fields.value("message"));
    }
    data.source_payload = read_optional_value(fields, "source_payload");
    data.source_media_type = fields.optional_text("source_media_type");
    data.predecessor_id = fields.optional_text("predecessor_id");

    // Rebuilding through create re-runs every check and recomputes digest, id and text from the
    // decoded fields, so the comparisons below catch any stored value that does not follow from
    // the rest.
    RuntimeHistoryRecord record = create(std::move(data));
    if (record.message_digest() != stored_message_digest) {
        throw std::invalid_argument(std::string(kWhat) +
                                    ": the message does not match its stored digest " +
                                    stored_message_digest);
    }
    // An archived record's text holds the reference rather than the message, so the expected text
    // is rebuilt with that reference, paired with the id create derived.
    if (reference) {
        stored.require_same(CanonicalForm{record.id(), record.text_with_reference(*reference)});
    } else {
        stored.require_same(record);
    }
    return record;
}

std::string RuntimeHistoryRecord::serialize_canonical(
    const std::shared_ptr<qarn::NativeArchive>& archive, std::string_view owner_id) const {
    // With no archive the message is written inline.
    if (!archive) return serialize_canonical();
    check_archive_owner(owner_id);
    // save is handed a one-message list, which load_message expects to get back whole; the
    // returned string becomes the message_reference in the text.
    auto saved = archive->save({message()}, owner_id);
    if (const auto* error = std::get_if<qarn::Error>(&saved)) {
        throw std::runtime_error(
            std::string(kWhat) +
            ": the native archive does not keep the message: " + error->safe_message);
    }
    return text_with_reference(std::get<std::string>(saved));
}

// The same body as the inline form, with message_reference in place of message.
std::string RuntimeHistoryRecord::text_with_reference(const std::string& reference) const {
    return context_detail::canonical_form(kWhat, body_of(data(), message_digest()),
                                          json{{kMessageReference, reference}})
        .text;
}

// Gives the digest a record of this message would carry, so a message can be compared with a
// stored message_digest without building a record.
std::string native_message_digest(const qarn::Message& message) {
    return canonical_digest(context_detail::native_message_to_json(message));
}

}  // namespace brindlax
