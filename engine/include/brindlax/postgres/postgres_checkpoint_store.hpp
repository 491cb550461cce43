#pragma once

// A checkpoint store in a PostgreSQL database, shared by every process that connects to it.
// Its tables carry the prefix brindlax_, so they can live beside other applications' tables;
// tables and deduplication are those of SqliteCheckpointStore (docs/checkpoints.md).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "brindlax/graph/checkpoint_store.hpp"
#include "brindlax/graph/thread_hold_sql.hpp"

namespace brindlax::postgres {
class ConnectionPool;
}

namespace brindlax::graph {

class PostgresCheckpointStore final : public CheckpointStore {
  public:
    // conn_str is a libpq connection string (key=value pairs or a postgresql:// URI). Opens
    // pool_size connections at once and creates the tables that are missing, so bad
    // credentials or missing permissions fail here rather than at the first save.
    //
    // Throws std::invalid_argument for a pool_size of 0 or a malformed conn_str, and
    // std::runtime_error when a connection or the schema fails. No error text repeats the
    // connection string or its password.
    //
    // A thread hold lapses `thread_hold` after its last renewal, by the server's clock
    // (std::invalid_argument under one second).
    explicit PostgresCheckpointStore(
        const std::string& conn_str, std::size_t pool_size = 8,
        std::chrono::milliseconds thread_hold = sql::kDefaultThreadHold);
    ~PostgresCheckpointStore() override;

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

    // Holds are rows of the database (thread_hold_sql.hpp), each taken, renewed and let go in
    // transactions of their own whose commits do not wait for the server's disk: a hold matters
    // only while its holder lives.
    void hold_thread(const std::string& thread_id, const std::string& holder) override;
    void renew_thread_hold(const std::string& thread_id, const std::string& holder) override;
    void release_thread(const std::string& thread_id, const std::string& holder) override;
    // The take in the round trip of the read, the release in the transaction of the save.
    std::optional<Checkpoint> hold_thread_and_load_latest(const std::string& thread_id,
                                                          const std::string& holder) override;
    // The same, with the request's lookup in the read's statement.
    RequestLookup hold_thread_and_find_request(const std::string& thread_id,
                                               const std::string& holder,
                                               const std::string& request_id) override;
    void save_and_release_thread(const Checkpoint& checkpoint,
                                 const std::string* expected_latest_id,
                                 const std::string& holder) override;
    std::chrono::milliseconds thread_hold_renewal_interval() override;
    // On a connection of its own, each statement given up after half a renewal interval.
    std::vector<std::string> keep_thread_holds(const std::vector<HeldThread>& renewed,
                                               const std::vector<HeldThread>& released) override;
    std::chrono::milliseconds thread_hold() const { return holds_.duration(); }

    // Number of connections in the pool; an operation waits while all are busy.
    std::size_t pool_size() const;
    // Connections replaced after they were found broken (a server restart, a pooler's idle
    // timeout, a network failure). The operation that found one runs again on the new one.
    std::uint64_t reconnect_count() const;
    // Number of distinct channel values held in the database.
    std::size_t blob_count();

  private:
    const sql::ThreadHolds holds_;
    std::unique_ptr<postgres::ConnectionPool> pool_;
};

}  // namespace brindlax::graph
