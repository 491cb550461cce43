#pragma once

// A checkpoint store that lives in the process: nothing survives the store object. It keeps
// the same storage form as the database stores (checkpoint_storage.hpp), so it accepts and
// refuses the same records and deduplicates channel values the same way.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/checkpoint_storage.hpp"
#include "brindlax/graph/checkpoint_store.hpp"

namespace brindlax::graph {

class InMemoryCheckpointStore final : public CheckpointStore {
  public:
    InMemoryCheckpointStore() = default;

    void save(const Checkpoint& checkpoint) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;

    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

    // Number of distinct channel values held.
    std::size_t blob_count();

  private:
    struct Entry {
        std::uint64_t sequence = 0;  // save order: a thread's history is sorted by it
        // The channel blobs here have no values: those are in blobs_.
        storage::StoredCheckpoint stored;
    };
    struct Blob {
        std::string value;
        std::size_t references = 0;
    };
    using WriteKey = std::pair<std::string, std::string>;  // thread id, checkpoint id

    void add_blob_references(storage::StoredCheckpoint& stored);
    void drop_blob_references(const storage::StoredCheckpoint& stored);
    void forget(const std::string& checkpoint_id);
    Checkpoint restore(const Entry& entry) const;

    ForkSafeMutex mutex_;  // a forked child inherits the store whole
    std::uint64_t next_sequence_ = 0;
    std::unordered_map<std::string, Entry> checkpoints_;  // by checkpoint id
    // thread id -> sequence -> checkpoint id
    std::map<std::string, std::map<std::uint64_t, std::string>> threads_;
    std::unordered_map<std::string, Blob> blobs_;  // by hash
    std::map<WriteKey, std::vector<storage::StoredWrite>> writes_;
};

}  // namespace brindlax::graph
