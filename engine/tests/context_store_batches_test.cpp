// A turn's records are appended to a feed as one batch (ContextStore::append_history_records):
// every store lands all of them or none. Python reaches batches only through governed turns,
// which never make one that conflicts half way.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brindlax/context/in_memory_context_store.hpp"
#include "brindlax/sqlite/sqlite_context_store.hpp"

namespace {

using namespace brindlax;

// Every record the helpers build carries this feed's feed_id, and every append and head read in
// these tests goes to this feed.
const ContextStoreFeed kFeed{"owner", "chat"};

// Builds one record at the given sequence that names predecessor as the record before it; the
// message id is also its only text part, so records differ by message id.
RuntimeHistoryRecord record_after(std::uint64_t sequence, std::optional<std::string> predecessor,
                                  const std::string& message_id) {
    RuntimeHistoryRecordData data;
    data.feed_id = kFeed.feed_id;
    data.sequence = sequence;
    data.message_id = message_id;
    data.predecessor_id = std::move(predecessor);
    data.message.parts.push_back(qarn::Text{message_id});
    return RuntimeHistoryRecord::create(std::move(data));
}

// Records with these message ids, following one another from the feed's head.
std::vector<RuntimeHistoryRecord> batch_after(const ContextStoreHead& head,
                                              const std::vector<std::string>& message_ids) {
    std::vector<RuntimeHistoryRecord> records;
    std::optional<std::string> predecessor = head.record_id;
    for (const auto& message_id : message_ids) {
        // records.size() is read before the push, so the i-th message gets head.sequence + i + 1:
        // with head_ at sequence 1, {"question", "answer"} become sequences 2 and 3.
        records.push_back(
            record_after(head.sequence + records.size() + 1, predecessor, message_id));
        // Each later record names the id create() gave the one before, so the batch forms an
        // unbroken chain from the head.
        predecessor = records.back().id();
    }
    return records;
}

// name becomes the test name suffix; open gets the per-test database path, which the in-memory
// kind ignores.
struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<ContextStore>(const std::filesystem::path&)> open;
};

class ContextStoreBatches : public testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        std::random_device random;
        // A random file name per test, so runs of the SQLite case never share a database.
        path_ = std::filesystem::temp_directory_path() /
                ("batches-" + std::to_string(random()) + "-" + std::to_string(random()) + ".db");
        store_ = GetParam().open(path_);
        // Seeds the feed with "first", so every test starts from a head at sequence 1 and can
        // reuse that message id to force a conflict; ASSERT stops the test if seeding fails.
        ASSERT_EQ(store_->append_history_records(kFeed, batch_after({}, {"first"}), ""),
                  ContextStoreAppendResult::Appended);
        head_ = store_->history_head(kFeed);
    }

    void TearDown() override {
        // The store is released before its files are removed; -wal and -shm are SQLite's side
        // files, and removing a file that does not exist only returns false.
        store_.reset();
        for (const char* suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(path_.string() + suffix);
    }

    std::filesystem::path path_;
    std::shared_ptr<ContextStore> store_;
    ContextStoreHead head_;
};

TEST_P(ContextStoreBatches, AppendsEveryRecordAndTakesTheSameBatchAgainAsPresent) {
    const auto batch = batch_after(head_, {"question", "answer"});
    EXPECT_EQ(store_->append_history_records(kFeed, batch, head_.record_id),
              ContextStoreAppendResult::Appended);
    // Repeating the exact batch against the same expected head is reported as AlreadyPresent
    // rather than Conflict.
    EXPECT_EQ(store_->append_history_records(kFeed, batch, head_.record_id),
              ContextStoreAppendResult::AlreadyPresent);
    // Sequences 2 to 3 must hold exactly the batch's two records, in order, so the repeat added
    // nothing.
    const auto records = store_->hydrate_records(store_->snapshot_history(kFeed, 2, 3));
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].id(), batch[0].id());
    EXPECT_EQ(records[1].id(), batch[1].id());
}

// A batch that conflicts anywhere leaves the feed as it was, its first records included.
TEST_P(ContextStoreBatches, AppendsNothingOfABatchThatConflicts) {
    // Three conflicts: the last record reuses "first" from SetUp, a message id repeats inside the
    // batch, or the last record sits at head_.sequence + 3 with no predecessor, leaving a gap
    // after a valid first record.
    const std::vector<std::pair<const char*, std::vector<RuntimeHistoryRecord>>> conflicting = {
        {"its last message id is used", batch_after(head_, {"question", "first"})},
        {"two of its records share a message id", batch_after(head_, {"again", "again"})},
        {"its last record does not follow the one before",
         {batch_after(head_, {"question"})[0], record_after(head_.sequence + 3, {}, "answer")}},
    };
    for (const auto& [why, batch] : conflicting) {
        EXPECT_EQ(store_->append_history_records(kFeed, batch, std::nullopt),
                  ContextStoreAppendResult::Conflict)
            << why;
        // The unchanged head shows no record of the batch landed, not even a valid first one.
        EXPECT_EQ(store_->history_head(kFeed).record_id, head_.record_id) << why;
    }
    // A well-formed batch still conflicts when the expected head is not the feed's real head.
    EXPECT_EQ(store_->append_history_records(kFeed, batch_after(head_, {"question", "answer"}),
                                             "another head"),
              ContextStoreAppendResult::Conflict);
    // After all four refused batches the feed still ends at SetUp's single record.
    EXPECT_EQ(store_->history_head(kFeed).sequence, 1U);
}

INSTANTIATE_TEST_SUITE_P(
    EveryStore, ContextStoreBatches,
    testing::Values(StoreKind{"InMemory",
                              [](const std::filesystem::path&) {
                                  return std::make_shared<InMemoryContextStore>();
                              }},
                    StoreKind{"SQLite",
                              [](const std::filesystem::path& path) {
                                  return std::make_shared<SQLiteContextStore>(path.string());
                              }}),
    [](const testing::TestParamInfo<StoreKind>& info) { return std::string(info.param.name); });

}  // namespace
