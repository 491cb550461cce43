#pragma once

// The rules every context store applies, written once: a store answers a few questions about
// one feed of its storage (FeedHistory), inside its own lock or transaction, and these functions
// decide appends, snapshots, hydration and artifact puts from the answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/context/context_store.hpp"
#include "brindlax/json.hpp"
#include "qarn/digest.hpp"

namespace brindlax::history_rules {

// The digest of a window of a feed as a snapshot gives it, made one record id at a time: whoever
// keeps it for a window's first sequence extends it by the records appended since, without
// hashing the window again.
class WindowDigest {
  public:
    // The empty window from_sequence..from_sequence - 1.
    WindowDigest(const ContextStoreFeed& feed, std::uint64_t from_sequence);

    std::uint64_t from_sequence() const noexcept { return from_sequence_; }
    std::uint64_t through_sequence() const noexcept { return through_sequence_; }
    // Extends the window by the record at through_sequence() + 1.
    void add(std::string_view record_id);
    // "sha256:" and the digest of the window from_sequence()..through_sequence().
    std::string digest() const;

  private:
    json range_;               // the range record without its ids
    qarn::Sha256Stream text_;  // its canonical text up to and with the ids added
    std::uint64_t from_sequence_;
    std::uint64_t through_sequence_;
};

// One feed of a store, as the rules see it.
class FeedHistory {
  public:
    virtual ~FeedHistory() = default;
    virtual ContextStoreHead head() = 0;
    virtual std::optional<RuntimeHistoryRecord> at(std::uint64_t sequence) = 0;
    virtual std::optional<RuntimeHistoryRecord> by_message_id(std::string_view message_id) = 0;
    virtual bool holds(std::string_view record_id) = 0;
    // The records from..through, in order; the caller checked that they exist.
    virtual std::vector<RuntimeHistoryRecord> records(std::uint64_t from_sequence,
                                                      std::uint64_t through_sequence) = 0;
    // The ids of those records, in order: what a snapshot's digest covers. A store that can
    // read them without reading the records does so; hydration checks the records against them.
    virtual std::vector<std::string> record_ids(std::uint64_t from_sequence,
                                                std::uint64_t through_sequence);
    // The digest of the window from..through (not empty) of this feed, `feed`: that of its record
    // ids. A store that keeps the records it read extends the digest it made last.
    virtual std::string window_digest(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                      std::uint64_t through_sequence);
    virtual void append(const RuntimeHistoryRecord& record) = 0;
};

// Throws std::invalid_argument for a feed with an empty owner or feed id, or an empty owner id.
void check_feed(const ContextStoreFeed& feed);
void check_owner(std::string_view owner_id);

// ContextStore::append_history on one feed.
ContextStoreAppendResult append(FeedHistory& history, const ContextStoreFeed& feed,
                                const RuntimeHistoryRecord& record,
                                const std::optional<std::string>& expected_head_id);

// ContextStore::append_history_records on one feed: each record is checked against the feed as
// the records before it leave it, and the records are appended only once all of them passed, so
// a store that appends inside one lock or transaction lands all of them or none.
ContextStoreAppendResult append_all(FeedHistory& history, const ContextStoreFeed& feed,
                                    const std::vector<RuntimeHistoryRecord>& records,
                                    const std::optional<std::string>& expected_head_id);

// ContextStore::snapshot_history on one feed.
ContextHistoryRange snapshot(FeedHistory& history, const ContextStoreFeed& feed,
                             std::uint64_t from_sequence, std::uint64_t through_sequence);

// The records of a range, after checking the range against the feed's history again.
std::vector<RuntimeHistoryRecord> hydrate(FeedHistory& history, const ContextHistoryRange& range);

// The text ContextStore::hydrate_history returns for hydrated records.
std::string hydrated_text(const std::vector<RuntimeHistoryRecord>& records);

// The feed an artifact was derived from, or nothing for an artifact derived from no history.
std::optional<ContextStoreFeed> source_feed(std::string_view owner_id,
                                            const ContextArtifact& artifact);

// Whether an artifact's source window is that feed's history: the window exists and its digest
// is the artifact's source digest.
bool source_matches(FeedHistory& source, const ContextStoreFeed& feed,
                    const ContextArtifact& artifact);

}  // namespace brindlax::history_rules
