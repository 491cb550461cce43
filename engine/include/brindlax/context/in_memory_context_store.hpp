#pragma once

// A context store in this process's memory: what it holds is gone with it.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/context/context_store.hpp"
#include "brindlax/fork_safety.hpp"

namespace brindlax {

class InMemoryContextStore final : public ContextStore {
  public:
    ContextStoreAppendResult append_history(const ContextStoreFeed& feed,
                                            const RuntimeHistoryRecord& record,
                                            std::optional<std::string> expected_head_id) override;
    ContextStoreHead history_head(const ContextStoreFeed& feed) override;
    std::optional<RuntimeHistoryRecord> history_record_by_message_id(
        const ContextStoreFeed& feed, std::string_view message_id) override;
    ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from_sequence,
                                         std::uint64_t through_sequence) override;
    std::string hydrate_history(const ContextHistoryRange& range) override;
    std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) override;
    ContextArtifactPutResult put_artifact(std::string_view owner_id,
                                          const ContextArtifact& artifact) override;
    std::optional<ContextArtifact> get_artifact(std::string_view owner_id,
                                                std::string_view artifact_id) override;
    ContextStoreAppendResult append_history_records(
        const ContextStoreFeed& feed, const std::vector<RuntimeHistoryRecord>& records,
        std::optional<std::string> expected_head_id) override;
    std::uint64_t outside_write_count() override { return 0; }  // nothing else writes here

  private:
    class Feed;                                            // one feed as the shared rules see it
    using OwnedKey = std::pair<std::string, std::string>;  // owner id, feed or artifact id

    // One feed's records (sequence n at index n - 1), indexed by message id and record id.
    struct FeedState {
        std::vector<RuntimeHistoryRecord> records;
        std::map<std::string, std::size_t, std::less<>> index_of_message;
        std::set<std::string, std::less<>> record_ids;
    };

    ForkSafeMutex mutex_;  // a forked child inherits the store whole
    std::map<OwnedKey, FeedState> feeds_;
    std::map<OwnedKey, ContextArtifact> artifacts_;
};

}  // namespace brindlax
