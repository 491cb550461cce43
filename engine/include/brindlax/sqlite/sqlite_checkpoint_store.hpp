#pragma once

// A checkpoint store in one SQLite database file. Everything it saves survives the process:
// another process that opens the same file sees it. Tables and deduplication are those of
// PostgresCheckpointStore (docs/checkpoints.md).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/thread_hold_sql.hpp"

namespace brindlax::sqlite {
class Database;
}

namespace brindlax::graph {

class SqliteCheckpointStore final : public CheckpointStore {
  public:
    // Opens the database (a file path, created if missing; ":memory:" for a private in-memory
    // database; or any name sqlite3_open_v2 accepts with URI names enabled) and creates the
    // tables it lacks. Throws std::runtime_error when either fails, std::invalid_argument for
    // a path holding a NUL character. A thread hold lapses `thread_hold` after its last renewal
    // (by this machine's clock; std::invalid_argument under one second).
    explicit SqliteCheckpointStore(const std::string& db_path,
                                   std::chrono::milliseconds thread_hold = sql::kDefaultThreadHold);
    ~SqliteCheckpointStore() override;

    void save(const Checkpoint& checkpoint) override;
    void save_if_latest(const Checkpoint& checkpoint,
                        const std::string& expected_latest_id) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    // Through the indexes of the checkpoints' request ids.
    std::optional<Checkpoint> load_latest_of_request(const std::string& thread_id,
                                                     const std::string& request_id) override;

    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

    // Holds are rows of the database (thread_hold_sql.hpp), seen by every process that opens it,
    // written without waiting for the disk: a hold matters only while its holder lives.
    void hold_thread(const std::string& thread_id, const std::string& holder) override;
    void renew_thread_hold(const std::string& thread_id, const std::string& holder) override;
    void release_thread(const std::string& thread_id, const std::string& holder) override;
    // The take, then the latest checkpoint and the request's turn in one read transaction.
    RequestLookup hold_thread_and_find_request(const std::string& thread_id,
                                               const std::string& holder,
                                               const std::string& request_id) override;
    // The save and the release in one transaction.
    void save_and_release_thread(const Checkpoint& checkpoint,
                                 const std::string* expected_latest_id,
                                 const std::string& holder) override;
    std::chrono::milliseconds thread_hold_renewal_interval() override;
    // On a connection of its own, which waits for another's write lock half a renewal interval
    // at most: a save that waits for a lock (up to ten seconds) holds the store's connection.
    std::vector<std::string> keep_thread_holds(const std::vector<HeldThread>& renewed,
                                               const std::vector<HeldThread>& released) override;
    std::chrono::milliseconds thread_hold() const { return holds_.duration(); }

    // Number of distinct channel values held in the database.
    std::size_t blob_count();

  private:
    const sql::ThreadHolds holds_;
    std::unique_ptr<sqlite::Database> database_;
    // The holds' own connection to a database file; an in-memory one has none (no other
    // connection sees that database, nor locks it).
    std::unique_ptr<sqlite::Database> hold_renewals_;
};

}  // namespace brindlax::graph
