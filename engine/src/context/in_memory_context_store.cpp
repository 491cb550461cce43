/*
 * Keeps every feed's history and every artifact in process memory behind one mutex, leaving the
 * rules to history_rules. Each public call takes the lock, wraps the feed's map entry in a Feed
 * adapter and hands it to the rules, so a check and the append it allows happen under one lock.
 * Artifacts are keyed by owner and id. One naming a source feed is stored only while that feed's
 * covered window still digests to the artifact's source digest.
 */
#include "brindlax/context/in_memory_context_store.hpp"

#include "brindlax/context/history_rules.hpp"

namespace brindlax {

// A feed nobody appended to has no state.
class InMemoryContextStore::Feed final : public history_rules::FeedHistory {
  public:
    using Feeds = std::map<OwnedKey, FeedState>;

    Feed(Feeds& feeds, const ContextStoreFeed& feed)
        : feeds_(feeds), key_(feed.owner_id, feed.feed_id) {}

    // Sequences run 1, 2, 3 with no gaps, so the head's sequence is the record count.
    ContextStoreHead head() override {
        const auto* state = find();
        if (state == nullptr || state->records.empty()) return {};
        return {state->records.size(), state->records.back().id()};
    }

    std::optional<RuntimeHistoryRecord> at(std::uint64_t sequence) override {
        const auto* state = find();
        if (state == nullptr || sequence == 0 || sequence > state->records.size()) {
            return std::nullopt;
        }
        // Sequence n lives at index n - 1.
        return state->records[sequence - 1];
    }

    std::optional<RuntimeHistoryRecord> by_message_id(std::string_view message_id) override {
        const auto* state = find();
        if (state == nullptr) return std::nullopt;
        const auto found = state->index_of_message.find(message_id);
        if (found == state->index_of_message.end()) return std::nullopt;
        return state->records[found->second];
    }

    bool holds(std::string_view record_id) override {
        const auto* state = find();
        return state != nullptr && state->record_ids.contains(record_id);
    }

    // Expects 1 <= from <= through <= head. The rules check the window first, and a feed with no
    // state has head 0, so no such window reaches here for it.
    std::vector<RuntimeHistoryRecord> records(std::uint64_t from_sequence,
                                              std::uint64_t through_sequence) override {
        const auto& records = find()->records;
        return {records.begin() + static_cast<std::ptrdiff_t>(from_sequence - 1),
                records.begin() + static_cast<std::ptrdiff_t>(through_sequence)};
    }

    void append(const RuntimeHistoryRecord& record) override {
        // operator[] creates the feed's state on its first append. The index stored for the
        // message is the record's position before push_back, its sequence minus one.
        auto& state = feeds_[key_];
        state.index_of_message.emplace(record.message_id(), state.records.size());
        state.record_ids.insert(record.id());
        state.records.push_back(record);
    }

  private:
    const FeedState* find() const {
        const auto found = feeds_.find(key_);
        return found == feeds_.end() ? nullptr : &found->second;
    }

    Feeds& feeds_;
    OwnedKey key_;
};

ContextStoreAppendResult InMemoryContextStore::append_history(
    const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
    std::optional<std::string> expected_head_id) {
    std::lock_guard lock(mutex_);
    Feed history(feeds_, feed);
    return history_rules::append(history, feed, record, expected_head_id);
}

ContextStoreAppendResult InMemoryContextStore::append_history_records(
    const ContextStoreFeed& feed, const std::vector<RuntimeHistoryRecord>& records,
    std::optional<std::string> expected_head_id) {
    std::lock_guard lock(mutex_);
    Feed history(feeds_, feed);
    return history_rules::append_all(history, feed, records, expected_head_id);
}

// The feed is checked before locking, since the check reads no shared state.
ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) {
    history_rules::check_feed(feed);
    std::lock_guard lock(mutex_);
    return Feed(feeds_, feed).head();
}

std::optional<RuntimeHistoryRecord> InMemoryContextStore::history_record_by_message_id(
    const ContextStoreFeed& feed, std::string_view message_id) {
    history_rules::check_feed(feed);
    std::lock_guard lock(mutex_);
    return Feed(feeds_, feed).by_message_id(message_id);
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed,
                                                           std::uint64_t from_sequence,
                                                           std::uint64_t through_sequence) {
    std::lock_guard lock(mutex_);
    Feed history(feeds_, feed);
    return history_rules::snapshot(history, feed, from_sequence, through_sequence);
}

std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) {
    // Only hydrate_records holds the lock; the records are rendered to text after it is released.
    return history_rules::hydrated_text(hydrate_records(range));
}

std::vector<RuntimeHistoryRecord> InMemoryContextStore::hydrate_records(
    const ContextHistoryRange& range) {
    std::lock_guard lock(mutex_);
    Feed history(feeds_, ContextStoreFeed{range.owner_id, range.feed_id});
    return history_rules::hydrate(history, range);
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id,
                                                            const ContextArtifact& artifact) {
    history_rules::check_owner(owner_id);
    std::lock_guard lock(mutex_);
    OwnedKey key(owner_id, artifact.id());
    // An artifact already stored under this owner and id answers AlreadyPresent without its
    // content being compared.
    if (artifacts_.contains(key)) return ContextArtifactPutResult::AlreadyPresent;
    // The source check and the insert run under the same lock, so no append can come between them.
    if (const auto feed = history_rules::source_feed(owner_id, artifact)) {
        Feed source(feeds_, *feed);
        if (!history_rules::source_matches(source, *feed, artifact)) {
            return ContextArtifactPutResult::Conflict;
        }
    }
    artifacts_.emplace(std::move(key), artifact);
    return ContextArtifactPutResult::Stored;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) {
    history_rules::check_owner(owner_id);
    std::lock_guard lock(mutex_);
    const auto found = artifacts_.find(OwnedKey(owner_id, artifact_id));
    if (found == artifacts_.end()) return std::nullopt;
    return found->second;
}

}  // namespace brindlax
