#pragma once

// A context store keeps, per owner, the history feeds of conversations (runtime history records
// ordered by sequence number) and the context artifacts derived from them. Every store applies
// the same rules (history_rules.hpp, docs/context.md); the stores differ only in where they keep
// what they hold. Stores are safe to share between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brindlax/context/context_artifact.hpp"
#include "brindlax/context/history_record.hpp"

namespace brindlax {

enum class ContextStoreAppendResult : std::uint8_t {
    Appended = 0,
    AlreadyPresent = 1,
    Conflict = 2
};
enum class ContextArtifactPutResult : std::uint8_t { Stored = 0, AlreadyPresent = 1, Conflict = 2 };

// One history feed of one owner. Neither id may be empty: an empty id names no feed.
struct ContextStoreFeed {
    std::string owner_id;
    std::string feed_id;
};

// The latest record of a feed: sequence 0 and no record id for an empty feed.
struct ContextStoreHead {
    std::uint64_t sequence = 0;
    std::optional<std::string> record_id;
};

// A contiguous window from..through (inclusive) of one feed's history, with the digest of the
// records in it and an opaque identifier of the window. through = from - 1 is the empty window.
struct ContextHistoryRange {
    std::string owner_id;
    std::string feed_id;
    std::uint64_t from_sequence = 0;
    std::uint64_t through_sequence = 0;
    std::string digest;
    // An opaque name of the window derived from its digest; never opened as a file or URL.
    std::string artifact_uri;
};

class ContextStore {
  public:
    virtual ~ContextStore() = default;

    // Appends `record` to `feed` (whose feed id must be the record's). The record must come right
    // after the feed's head (sequence head + 1), its predecessor, when it names one, must be a
    // record of the feed, its message id must be new to the feed, and when `expected_head_id` is
    // given the feed's head must be that record ("" for an empty feed). Appended when all holds,
    // AlreadyPresent when this very record already has its place, Conflict otherwise.
    virtual ContextStoreAppendResult append_history(
        const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
        std::optional<std::string> expected_head_id) = 0;
    virtual ContextStoreHead history_head(const ContextStoreFeed& feed) = 0;
    virtual std::optional<RuntimeHistoryRecord> history_record_by_message_id(
        const ContextStoreFeed& feed, std::string_view message_id) = 0;
    // The window from..through of the feed's history. Throws std::invalid_argument for a window
    // that starts at 0, runs backwards or reaches past the head.
    virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed,
                                                 std::uint64_t from_sequence,
                                                 std::uint64_t through_sequence) = 0;
    // The records of a window as one canonical JSON array of records, messages written out in
    // full; and as records. Both check the window's digest and identifier against the stored
    // history again and throw std::invalid_argument when they no longer match.
    virtual std::string hydrate_history(const ContextHistoryRange& range) = 0;
    virtual std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) = 0;
    // Stores an artifact for an owner. AlreadyPresent when the owner has it; Conflict when it
    // names a source window whose digest is not that of the owner's history in this store.
    virtual ContextArtifactPutResult put_artifact(std::string_view owner_id,
                                                  const ContextArtifact& artifact) = 0;
    virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id,
                                                        std::string_view artifact_id) = 0;

    // Appends `records`, which follow one another, to `feed` as one: all of them land or none
    // does. Each must be what append_history accepts after the ones before it have landed;
    // `expected_head_id` applies to the first. Appended when they landed, AlreadyPresent when
    // every one of them already has its place, Conflict, with nothing appended, otherwise.
    virtual ContextStoreAppendResult append_history_records(
        const ContextStoreFeed& feed, const std::vector<RuntimeHistoryRecord>& records,
        std::optional<std::string> expected_head_id) = 0;
    // A count that changes whenever the store finds that something other than this store object
    // wrote where it keeps its history (another connection to its database, another process), so
    // that what was found of a feed before must be checked again. 0 for a store that nothing
    // else writes to.
    virtual std::uint64_t outside_write_count() = 0;
};

// A context store whose contents survive the process.
class DurableContextStore : public ContextStore {};

}  // namespace brindlax
