#pragma once

// A context store in one SQLite database file (docs/context.md describes its tables). Everything
// it holds survives the process: another process, or another store object, that opens the same
// file sees it. Every write is one transaction that takes the database's write lock first, so
// the rules of history_rules.hpp hold across threads and processes alike. Records are read back
// through their canonical text, so a stored record that was changed is refused, never returned.
// The store keeps the records it read and checked, and reads a feed that grew only from where it
// left off; after another connection wrote to the file, it uses what it kept only once the rows
// are found unchanged.

#include <memory>
#include <string>

#include "brindlax/context/context_store.hpp"

namespace brindlax::sqlite {
class Database;
class VerifiedFeeds;
}  // namespace brindlax::sqlite

namespace qarn {
class NativeArchive;
}

namespace brindlax {

class SQLiteContextStore final : public DurableContextStore {
  public:
    // Opens the database (a file path, created if missing; ":memory:" for a private in-memory
    // one) and creates the tables it lacks. Throws std::runtime_error when either fails. With an
    // archive, the store keeps the messages of the records it appends in the archive, each under
    // its feed's owner id, and the database holds the texts that name them; it reads those only
    // with the archive.
    explicit SQLiteContextStore(std::string database_path,
                                std::shared_ptr<qarn::NativeArchive> archive = nullptr);
    ~SQLiteContextStore() override;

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
    std::uint64_t outside_write_count() override;

  private:
    class Feed;  // one feed as the shared rules see it, inside one transaction

    std::unique_ptr<sqlite::Database> database_;
    std::shared_ptr<qarn::NativeArchive> archive_;
    std::unique_ptr<sqlite::VerifiedFeeds> verified_;  // used under the database's lock
};

}  // namespace brindlax
