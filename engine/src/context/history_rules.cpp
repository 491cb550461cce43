/*
 * Holds the history rules, written against the FeedHistory interface so that a store only supplies
 * storage. append admits a record at the next sequence, after the expected head, with a known
 * predecessor and an unused message id. append_all runs that rule over a batch through a pending
 * overlay and lands the batch only if no record conflicts. snapshot and hydrate name a window of a
 * feed by a digest over its record ids, which WindowDigest builds incrementally. hydrate refuses a
 * range whose digest or artifact_uri no longer matches the stored records, and source_matches
 * applies the same digest to an artifact's covered window.
 */
#include "brindlax/context/history_rules.hpp"

#include <algorithm>
#include <stdexcept>

#include "brindlax/canonical_json.hpp"
#include "canonical_form.hpp"

namespace brindlax::history_rules {
namespace {

constexpr std::string_view kUriPrefix = "context-history:";

// Example: 3 and 7 give "3..7".
std::string window_text(std::uint64_t from_sequence, std::uint64_t through_sequence) {
    return std::to_string(from_sequence) + ".." + std::to_string(through_sequence);
}

// A window must start at 1 or later, may be empty (through = from - 1), and must end at the head
// or before it.
void check_window(const ContextStoreHead& head, std::uint64_t from_sequence,
                  std::uint64_t through_sequence) {
    // Example with head 5: 3..7 fails, 6..5 is the empty window after the head and passes, and
    // 1..0 passes on any feed. from_sequence is tested for zero first, so from_sequence - 1 cannot
    // wrap.
    if (from_sequence == 0 || through_sequence < from_sequence - 1 ||
        through_sequence > head.sequence) {
        throw std::invalid_argument(
            "history window " + window_text(from_sequence, through_sequence) +
            " is not within the feed's history 1.." + std::to_string(head.sequence));
    }
}

// Where the ids go in the canonical text of a range record: every key of it sorts before or
// after "record_ids", and a key never appears inside a string value, whose quotes are escaped.
constexpr std::string_view kIdsMember = "\"record_ids\":[";

// The range record with through_sequence 0 and no ids. WindowDigest hashes its text up to the ids
// and fills in the real through_sequence only for the text after them.
json range_record(const ContextStoreFeed& feed, std::uint64_t from_sequence) {
    json range = context_detail::record_body("context_history_range");
    range["owner_id"] = feed.owner_id;
    range["feed_id"] = feed.feed_id;
    range["from_sequence"] = from_sequence;
    range["through_sequence"] = 0;
    range["record_ids"] = json::array();
    return range;
}

// Index just past the opening bracket of record_ids; in this record's text the array is empty, so
// the closing bracket starts there.
std::size_t ids_end(const std::string& text) { return text.rfind(kIdsMember) + kIdsMember.size(); }

std::string range_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                         const std::vector<std::string>& ids) {
    WindowDigest digest(feed, from_sequence);
    for (const std::string& id : ids) digest.add(id);
    return digest.digest();
}

std::vector<std::string> ids_of(const std::vector<RuntimeHistoryRecord>& records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const RuntimeHistoryRecord& record : records) ids.push_back(record.id());
    return ids;
}

// An empty window (through = from - 1) returns nothing without calling history.records.
std::vector<RuntimeHistoryRecord> window_records(FeedHistory& history, std::uint64_t from_sequence,
                                                 std::uint64_t through_sequence) {
    if (through_sequence < from_sequence) return {};
    return history.records(from_sequence, through_sequence);
}

// A feed with records of a batch on top that are not appended yet: what the rules see of the feed
// once they are.
class PendingAppends final : public FeedHistory {
  public:
    explicit PendingAppends(FeedHistory& feed) : feed_(feed) {}

    // Once a record is pending the head is the last pending one, so each record of a batch must
    // follow the one before it.
    ContextStoreHead head() override {
        if (pending_.empty()) return feed_.head();
        return {pending_.back().sequence(), pending_.back().id()};
    }

    std::optional<RuntimeHistoryRecord> at(std::uint64_t sequence) override {
        if (const RuntimeHistoryRecord* record = pending_at(sequence)) return *record;
        return feed_.at(sequence);
    }

    std::optional<RuntimeHistoryRecord> by_message_id(std::string_view message_id) override {
        for (const RuntimeHistoryRecord& record : pending_) {
            if (record.message_id() == message_id) return record;
        }
        return feed_.by_message_id(message_id);
    }

    bool holds(std::string_view record_id) override {
        return std::any_of(pending_.begin(), pending_.end(),
                           [&](const RuntimeHistoryRecord& r) { return r.id() == record_id; }) ||
               feed_.holds(record_id);
    }

    std::vector<RuntimeHistoryRecord> records(std::uint64_t from_sequence,
                                              std::uint64_t through_sequence) override {
        // Sequences below the first pending one come from the feed and the rest from the batch.
        // Example: feed head 4, pending 5 and 6, records(3, 6) takes 3..4 from the feed and 5..6
        // from pending. With nothing pending, first_pending is through + 1 and the whole window
        // comes from the feed.
        const std::uint64_t first_pending =
            pending_.empty() ? through_sequence + 1 : pending_.front().sequence();
        std::vector<RuntimeHistoryRecord> records;
        if (from_sequence < first_pending)
            records = feed_.records(from_sequence, std::min(through_sequence, first_pending - 1));
        for (std::uint64_t sequence = std::max(from_sequence, first_pending);
             sequence <= through_sequence; ++sequence) {
            // Requires through_sequence to be at most head(); the pending records run
            // consecutively up to it, so each sequence here has one.
            records.push_back(*pending_at(sequence));
        }
        return records;
    }

    void append(const RuntimeHistoryRecord& record) override { pending_.push_back(record); }

    // Appends the pending records to the feed; whether there were any.
    bool land() {
        // append_all calls this only after every record of the batch passed the rules, so the feed
        // receives the whole batch or, on a conflict, nothing.
        for (const RuntimeHistoryRecord& record : pending_) feed_.append(record);
        return !pending_.empty();
    }

  private:
    const RuntimeHistoryRecord* pending_at(std::uint64_t sequence) const {
        if (pending_.empty() || sequence < pending_.front().sequence() ||
            sequence > pending_.back().sequence()) {
            return nullptr;
        }
        // Pending sequences are consecutive, so the offset from the first one is the index.
        return &pending_[sequence - pending_.front().sequence()];
    }

    FeedHistory& feed_;
    std::vector<RuntimeHistoryRecord> pending_;  // consecutive, from the feed's head + 1
};

}  // namespace

// The canonical text up to and including "record_ids":[ is hashed once; ids are streamed after it.
// through_sequence_ starts at from - 1, the empty window.
WindowDigest::WindowDigest(const ContextStoreFeed& feed, std::uint64_t from_sequence)
    : range_(range_record(feed, from_sequence)),
      from_sequence_(from_sequence),
      through_sequence_(from_sequence - 1) {
    const std::string text = canonical_json_text(range_);
    text_.add(std::string_view(text).substr(0, ids_end(text)));
}

// Ids are written as JSON strings separated by commas; the first one gets no comma because
// through_sequence_ is still from - 1.
void WindowDigest::add(std::string_view record_id) {
    if (through_sequence_ >= from_sequence_) text_.add(",");
    text_.add(canonical_json_text(json(std::string(record_id))));
    ++through_sequence_;
}

// Finishes on a copy of the stream, so digest can be called again and more ids added later. The
// tail is cut from the final record's text, and through_sequence sorts after record_ids, so it
// falls in that tail. Example: ids a and b hash the prefix, then "a","b", then the tail from the
// closing bracket, giving the digest of the whole range record holding both ids.
std::string WindowDigest::digest() const {
    json range = range_;
    range["through_sequence"] = through_sequence_;
    const std::string text = canonical_json_text(range);
    qarn::Sha256Stream whole = text_;
    whole.add(std::string_view(text).substr(ids_end(text)));
    return "sha256:" + whole.hex();
}

std::vector<std::string> FeedHistory::record_ids(std::uint64_t from_sequence,
                                                 std::uint64_t through_sequence) {
    return ids_of(records(from_sequence, through_sequence));
}

std::string FeedHistory::window_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                       std::uint64_t through_sequence) {
    return range_digest(feed, from_sequence, record_ids(from_sequence, through_sequence));
}

void check_owner(std::string_view owner_id) {
    if (owner_id.empty()) throw std::invalid_argument("owner_id must not be empty");
}

void check_feed(const ContextStoreFeed& feed) {
    if (feed.owner_id.empty())
        throw std::invalid_argument("ContextStoreFeed: owner_id must not be empty");
    if (feed.feed_id.empty())
        throw std::invalid_argument("ContextStoreFeed: feed_id must not be empty");
}

// An occupied sequence is answered before the head is read, so resending a stored record returns
// AlreadyPresent even after the head has moved on. An empty feed's head has no record id and
// compares as "". The predecessor need only be held somewhere in the feed, not at the head, and a
// message id may appear only once per feed.
ContextStoreAppendResult append(FeedHistory& history, const ContextStoreFeed& feed,
                                const RuntimeHistoryRecord& record,
                                const std::optional<std::string>& expected_head_id) {
    check_feed(feed);
    if (record.feed_id() != feed.feed_id) {
        throw std::invalid_argument("append_history: the record belongs to feed '" +
                                    record.feed_id() + "', not to feed '" + feed.feed_id + "'");
    }
    if (const auto present = history.at(record.sequence())) {
        return present->id() == record.id() ? ContextStoreAppendResult::AlreadyPresent
                                            : ContextStoreAppendResult::Conflict;
    }
    const ContextStoreHead head = history.head();
    if (record.sequence() != head.sequence + 1) return ContextStoreAppendResult::Conflict;
    if (expected_head_id && *expected_head_id != head.record_id.value_or("")) {
        return ContextStoreAppendResult::Conflict;
    }
    if (record.predecessor_id() && !history.holds(*record.predecessor_id())) {
        return ContextStoreAppendResult::Conflict;
    }
    if (history.by_message_id(record.message_id())) return ContextStoreAppendResult::Conflict;
    history.append(record);
    return ContextStoreAppendResult::Appended;
}

ContextStoreAppendResult append_all(FeedHistory& history, const ContextStoreFeed& feed,
                                    const std::vector<RuntimeHistoryRecord>& records,
                                    const std::optional<std::string>& expected_head_id) {
    // Each record is checked against the feed as the earlier records of the batch leave it;
    // nothing reaches the feed before land.
    PendingAppends batch(history);
    std::optional<std::string> expected = expected_head_id;
    for (const RuntimeHistoryRecord& record : records) {
        if (append(batch, feed, record, expected) == ContextStoreAppendResult::Conflict)
            return ContextStoreAppendResult::Conflict;
        // Also set after an AlreadyPresent record, so a batch may start with records already
        // stored and continue with new ones.
        expected = record.id();  // the records follow one another
    }
    // An empty batch, or one whose records were all stored already, answers AlreadyPresent.
    return batch.land() ? ContextStoreAppendResult::Appended
                        : ContextStoreAppendResult::AlreadyPresent;
}

ContextHistoryRange snapshot(FeedHistory& history, const ContextStoreFeed& feed,
                             std::uint64_t from_sequence, std::uint64_t through_sequence) {
    check_feed(feed);
    check_window(history.head(), from_sequence, through_sequence);
    // An empty window's digest needs no records, so window_digest is not called for it.
    const std::string digest = through_sequence < from_sequence
                                   ? range_digest(feed, from_sequence, {})
                                   : history.window_digest(feed, from_sequence, through_sequence);
    return ContextHistoryRange{feed.owner_id,    feed.feed_id, from_sequence,
                               through_sequence, digest,       std::string(kUriPrefix) + digest};
}

std::vector<RuntimeHistoryRecord> hydrate(FeedHistory& history, const ContextHistoryRange& range) {
    const ContextStoreFeed feed{range.owner_id, range.feed_id};
    check_feed(feed);
    check_window(history.head(), range.from_sequence, range.through_sequence);
    std::vector<RuntimeHistoryRecord> records =
        window_records(history, range.from_sequence, range.through_sequence);
    // The digest is recomputed from what the feed holds now, so a range whose window now holds
    // other records fails here.
    const std::string digest =
        records.empty() ? range_digest(feed, range.from_sequence, {})
                        : history.window_digest(feed, range.from_sequence, range.through_sequence);
    if (range.digest != digest) {
        throw std::invalid_argument("history range " +
                                    window_text(range.from_sequence, range.through_sequence) +
                                    ": its digest does not match the stored history");
    }
    // The uri must be the prefix followed by this digest, exactly as snapshot writes it.
    if (range.artifact_uri != std::string(kUriPrefix) + digest) {
        throw std::invalid_argument("history range " +
                                    window_text(range.from_sequence, range.through_sequence) +
                                    ": its artifact_uri does not belong to it");
    }
    return records;
}

// Each record contributes its inline canonical form, parsed back so the whole array is written as
// one canonical text.
std::string hydrated_text(const std::vector<RuntimeHistoryRecord>& records) {
    json array = json::array();
    for (const RuntimeHistoryRecord& record : records) {
        array.push_back(parse_json_text(record.serialize_canonical(), "history record"));
    }
    return canonical_json_text(array);
}

std::optional<ContextStoreFeed> source_feed(std::string_view owner_id,
                                            const ContextArtifact& artifact) {
    // An artifact with no source feed id has no history to match against.
    if (artifact.source_feed_id().empty()) return std::nullopt;
    return ContextStoreFeed{std::string(owner_id), artifact.source_feed_id()};
}

bool source_matches(FeedHistory& source, const ContextStoreFeed& feed,
                    const ContextArtifact& artifact) {
    const std::uint64_t from_sequence = artifact.covers_from_sequence();
    const std::uint64_t through_sequence = artifact.covers_through_sequence();
    // A window reaching past the head cannot match.
    if (through_sequence > source.head().sequence) return false;
    return range_digest(feed, from_sequence,
                        ids_of(window_records(source, from_sequence, through_sequence))) ==
           artifact.source_digest();
}

}  // namespace brindlax::history_rules
