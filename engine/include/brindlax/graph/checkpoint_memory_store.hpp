#pragma once

// A checkpoint store that lives in the process: nothing survives the store object. It accepts
// and refuses the same records as the database stores (checkpoint_storage.hpp), but keeps them
// as they are: a checkpoint's channel values stay shared with the state it was taken of, so a
// save costs the same however long the channels have grown, and a value that many checkpoints
// carry unchanged (a long message history) is held once.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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
    void save_if_latest(const Checkpoint& checkpoint,
                        const std::string& expected_latest_id) override;
    std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
    std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
    std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
    void delete_thread(const std::string& thread_id) override;
    // Through a map of the requests the thread's checkpoints belong to.
    std::optional<Checkpoint> load_latest_of_request(const std::string& thread_id,
                                                     const std::string& request_id) override;

    void put_writes(const std::string& thread_id, const std::string& checkpoint_id,
                    const PendingWrite& write) override;
    std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id) override;
    void clear_writes(const std::string& thread_id, const std::string& checkpoint_id) override;

    // Holds last as long as their run, within this process: engines that share the store refuse
    // each other's runs of a held thread. A forked child starts with none held.
    void hold_thread(const std::string& thread_id, const std::string& holder) override;
    void release_thread(const std::string& thread_id, const std::string& holder) override;

    // Number of distinct channel values held, told apart by their JSON text as the database
    // stores tell their blobs apart. It reads every value held: a figure for tests and
    // diagnostics, not for a hot path.
    std::size_t blob_count();

  private:
    // A kept checkpoint: its channel values shared, and the rest packed into one CBOR text,
    // since small JSON trees (metadata, versions) took most of a checkpoint's memory.
    struct Entry {
        std::uint64_t sequence = 0;              // save order: a thread's history is sorted by it
        const std::string* thread_id = nullptr;  // its key in threads_
        CheckpointValues channel_values;
        std::string packed;
        std::vector<std::string> requests;  // those its metadata names, each once
    };
    using Kept = std::pair<const std::string, Entry>;        // checkpoint id, entry
    using WriteKey = std::pair<std::string, std::string>;    // thread id, checkpoint id
    using RequestKey = std::pair<std::string, std::string>;  // thread id, request id

    static std::string pack(const Checkpoint& checkpoint);
    static Checkpoint unpack(const Kept& kept);
    // Keeps the checkpoint, replacing one of the same id; the lock is held.
    void keep(const Checkpoint& checkpoint, std::string packed);
    void forget(const std::string& checkpoint_id);

    ForkSafeMutex mutex_;  // a forked child inherits the store whole
    std::uint64_t next_sequence_ = 0;
    std::unordered_map<std::string, Entry> checkpoints_;  // by checkpoint id
    // thread id -> sequence -> its checkpoint
    std::map<std::string, std::map<std::uint64_t, const Kept*>> threads_;
    std::map<WriteKey, std::vector<storage::StoredWrite>> writes_;
    // The sequences of the checkpoints that belong to each request, by thread.
    std::map<RequestKey, std::set<std::uint64_t>> requests_;
    std::map<std::string, std::string> holders_;  // thread id -> the run that holds it
    // The parent's runs do not go on in a forked child.
    ResetInForkedChild forget_holds_in_child_{[this] { holders_.clear(); }};
};

}  // namespace brindlax::graph
