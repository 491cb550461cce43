#pragma once

// A checkpoint store in one SQLite database file. Everything it saves survives the process:
// another process that opens the same file sees it. Tables and deduplication are those of
// PostgresCheckpointStore (docs/checkpoints.md).

#include <cstddef>
#include <memory>
#include <string>

#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::sqlite {
class Database;
}

namespace brindlax::graph {

class SqliteCheckpointStore final : public CheckpointStore {
  public:
    // Opens the database (a file path, created if missing; ":memory:" for a private in-memory
    // database; or any name sqlite3_open_v2 accepts with URI names enabled) and creates the
    // tables it lacks. Throws std::runtime_error when either fails, std::invalid_argument for
    // a path holding a NUL character.
    explicit SqliteCheckpointStore(const std::string& db_path);
    ~SqliteCheckpointStore() override;

    void save(const Checkpoint& checkpoint) override;
    void save_if_latest(const Checkpoint& checkpoint,
                        const std::string& expected_latest_id) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;

    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

    // Number of distinct channel values held in the database.
    std::size_t blob_count();

  private:
    std::unique_ptr<sqlite::Database> database_;
};

}  // namespace brindlax::graph
