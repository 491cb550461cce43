// The context and dispatch receipt stores under concurrent use from engine threads, which Python
// cannot produce: its calls into a store hold the GIL. Writers race for the same feed and the
// same dispatch ids, each on a store object of its own (one connection each, as separate
// processes would have) or on one shared store.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brindlax/canonical_json.hpp"
#include "brindlax/context/dispatch_receipt_store.hpp"
#include "brindlax/context/in_memory_context_store.hpp"
#include "brindlax/sqlite/sqlite_context_store.hpp"
#include "brindlax/sqlite/sqlite_dispatch_receipt_store.hpp"

namespace {

using namespace brindlax;

// Six writers with 25 appends each, so the feed must end at sequence 150 with nothing lost or
// repeated.
constexpr int kWriters = 6;
constexpr int kAppendsPerWriter = 25;

// A random name per call, so each test gets a fresh database file.
std::filesystem::path temporary_database() {
    std::random_device random;
    return std::filesystem::temp_directory_path() /
           ("context-" + std::to_string(random()) + "-" + std::to_string(random()) + ".db");
}

// Removes the database and SQLite's -wal and -shm side files; a file that is missing is skipped
// without error.
void remove_database(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

// Builds the record that would follow head: the next sequence, with head's record as predecessor;
// feed_id matches the feed append_racing writes to.
RuntimeHistoryRecord record_after(const ContextStoreHead& head, const std::string& message_id) {
    RuntimeHistoryRecordData data;
    data.feed_id = "chat";
    data.sequence = head.sequence + 1;
    data.message_id = message_id;
    data.predecessor_id = head.record_id;
    data.message.parts.push_back(qarn::Text{message_id});
    return RuntimeHistoryRecord::create(std::move(data));
}

// Each writer appends its messages to one feed, reading the head again after every Conflict.
void append_racing(const std::function<std::shared_ptr<ContextStore>()>& open_store) {
    const ContextStoreFeed feed{"owner", "chat"};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            // Each thread calls open_store itself, so a factory making a new store gives every
            // writer its own connection, while one returning a captured store makes them share it.
            const auto store = open_store();
            for (int n = 0; n < kAppendsPerWriter; ++n) {
                // writer/n keeps every message id unique across the race, for example "3/17".
                const std::string message_id = std::to_string(writer) + "/" + std::to_string(n);
                // Starting at Conflict makes the loop run at least once; a Conflict means another
                // writer moved the head, so the head is read again and the record rebuilt on it,
                // with "" as the expected head of an empty feed.
                ContextStoreAppendResult result = ContextStoreAppendResult::Conflict;
                while (result == ContextStoreAppendResult::Conflict) {
                    const ContextStoreHead head = store->history_head(feed);
                    result = store->append_history(feed, record_after(head, message_id),
                                                   head.record_id.value_or(""));
                }
                // Any result other than Conflict ends the loop, so an AlreadyPresent here fails
                // the test.
                EXPECT_EQ(result, ContextStoreAppendResult::Appended);
            }
        });
    }
    for (auto& writer : writers) writer.join();

    // After every writer has joined, a store from the same factory reads the feed, so the checks
    // see what was persisted.
    const auto store = open_store();
    const ContextStoreHead head = store->history_head(feed);
    ASSERT_EQ(head.sequence, static_cast<std::uint64_t>(kWriters * kAppendsPerWriter));
    const auto records = store->hydrate_records(store->snapshot_history(feed, 1, head.sequence));
    std::set<std::string> message_ids;
    // Sequences must run 1, 2, 3 without gaps, each record must name the one before as
    // predecessor, and the set of message ids must be as large as the record list, so none is
    // duplicated.
    for (std::size_t index = 0; index < records.size(); ++index) {
        EXPECT_EQ(records[index].sequence(), index + 1);
        if (index > 0) {
            EXPECT_EQ(records[index].predecessor_id(), records[index - 1].id());
        }
        message_ids.insert(records[index].message_id());
    }
    EXPECT_EQ(message_ids.size(), records.size());
}

TEST(ContextStoreConcurrency, InMemoryAppendsFromManyThreadsLoseNothing) {
    const auto shared = std::make_shared<InMemoryContextStore>();
    append_racing([shared] { return shared; });
}

TEST(ContextStoreConcurrency, SQLiteAppendsThroughOneStoreLoseNothing) {
    const auto path = temporary_database();
    const auto shared = std::make_shared<SQLiteContextStore>(path.string());
    append_racing([shared] { return shared; });
    remove_database(path);
}

TEST(ContextStoreConcurrency, SQLiteAppendsThroughStoresOfTheirOwnLoseNothing) {
    const auto path = temporary_database();
    // Here each writer opens its own SQLiteContextStore on the same file, so the race goes through
    // separate connections.
    append_racing([&] { return std::make_shared<SQLiteContextStore>(path.string()); });
    remove_database(path);
}

// Receipts for one dispatch id differ only by binding, since every other field is fixed.
ProviderDispatchReceipt receipt_for(const std::string& dispatch_id, const std::string& binding) {
    return ProviderDispatchReceipt::create(
        {dispatch_id, binding, sha256_digest("assembly"), sha256_digest("request"), "model"});
}

// Writers persist the same dispatch ids, half of them with a receipt of their own: exactly one
// receipt wins each id, and only the winner's outcome settles it.
TEST(ContextStoreConcurrency, SQLiteDispatchJournalKeepsOneReceiptPerDispatch) {
    const auto path = temporary_database();
    constexpr int kDispatches = 20;
    std::atomic<int> stored{0};
    std::atomic<int> settled{0};
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            // Each writer opens its own store on the shared file and races the others through a
            // separate connection.
            SQLiteProviderDispatchReceiptStore store(path.string());
            // Even writers build one receipt per id and odd writers another, so each id sees two
            // competing receipts.
            const std::string binding = writer % 2 == 0 ? "even" : "odd";
            for (int n = 0; n < kDispatches; ++n) {
                const auto receipt = receipt_for("dispatch-" + std::to_string(n), binding);
                // Every writer persists all 20 ids, and the count rises only on Stored, so ending
                // at 20 means one receipt won each id.
                if (store.persist(receipt) == ProviderDispatchReceiptPutResult::Stored) ++stored;
                const auto outcome = ProviderDispatchOutcomeReceipt::create(
                    {receipt.dispatch_id(), receipt.id(), ProviderDispatchState::Succeeded,
                     sha256_digest("response"), ""});
                // Each writer settles with an outcome naming its own receipt's id, yet settled
                // must also end at 20: one settle per dispatch is Stored.
                const auto result = store.settle(receipt.dispatch_id(), outcome);
                if (result == ProviderDispatchOutcomePutResult::Stored) ++settled;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(stored.load(), kDispatches);
    EXPECT_EQ(settled.load(), kDispatches);
    // A fresh store reads every dispatch back as Succeeded.
    SQLiteProviderDispatchReceiptStore store(path.string());
    for (int n = 0; n < kDispatches; ++n) {
        EXPECT_EQ(store.state("dispatch-" + std::to_string(n)), ProviderDispatchState::Succeeded);
    }
    remove_database(path);
}

}  // namespace
