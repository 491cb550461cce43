#include "brindlax/graph/checkpoint_memory_store.hpp"

#include <algorithm>
#include <set>

namespace brindlax::graph {

using storage::require_storable_text;

void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    storage::require_storable(checkpoint);
    std::lock_guard lock(mutex_);
    std::uint64_t sequence = next_sequence_;
    if (auto existing = checkpoints_.find(checkpoint.id); existing != checkpoints_.end()) {
        sequence = existing->second.sequence;
        forget(checkpoint.id);
    } else {
        ++next_sequence_;
    }
    threads_[checkpoint.thread_id][sequence] = checkpoint.id;
    checkpoints_[checkpoint.id] = Entry{sequence, checkpoint};
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
    auto latest = list(thread_id, 1);
    if (latest.empty()) return std::nullopt;
    return std::move(latest.front());
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
    require_storable_text(checkpoint_id, "checkpoint_id");
    std::lock_guard lock(mutex_);
    auto found = checkpoints_.find(checkpoint_id);
    if (found == checkpoints_.end()) return std::nullopt;
    return found->second.checkpoint;
}

std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id,
                                                      std::int32_t limit) {
    require_storable_text(thread_id, "thread_id");
    storage::require_list_limit(limit);
    std::lock_guard lock(mutex_);
    std::vector<Checkpoint> history;
    auto thread = threads_.find(thread_id);
    if (thread == threads_.end()) return history;
    for (auto newest = thread->second.rbegin(); newest != thread->second.rend(); ++newest) {
        if (history.size() >= static_cast<std::size_t>(limit)) break;
        history.push_back(checkpoints_.at(newest->second).checkpoint);
    }
    return history;
}

void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    require_storable_text(thread_id, "thread_id");
    std::lock_guard lock(mutex_);
    if (auto thread = threads_.find(thread_id); thread != threads_.end()) {
        std::vector<std::string> ids;
        for (const auto& [sequence, id] : thread->second) ids.push_back(id);
        for (const auto& id : ids) forget(id);
    }
    std::erase_if(writes_, [&](const auto& entry) { return entry.first.first == thread_id; });
}

void InMemoryCheckpointStore::put_writes(const std::string& thread_id,
                                         const std::string& checkpoint_id,
                                         const PendingWrite& write) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    storage::StoredWrite stored = storage::encode_write(write);
    std::lock_guard lock(mutex_);
    auto& task_writes = writes_[{thread_id, checkpoint_id}];
    auto same_task = std::find_if(
        task_writes.begin(), task_writes.end(),
        [&](const storage::StoredWrite& kept) { return kept.task_id == stored.task_id; });
    if (same_task != task_writes.end()) {
        *same_task = std::move(stored);
    } else {
        task_writes.push_back(std::move(stored));
    }
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& checkpoint_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    std::lock_guard lock(mutex_);
    std::vector<PendingWrite> writes;
    if (auto found = writes_.find({thread_id, checkpoint_id}); found != writes_.end()) {
        for (const auto& stored : found->second) writes.push_back(storage::decode_write(stored));
    }
    return writes;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id,
                                           const std::string& checkpoint_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(checkpoint_id, "checkpoint_id");
    std::lock_guard lock(mutex_);
    writes_.erase({thread_id, checkpoint_id});
}

std::size_t InMemoryCheckpointStore::blob_count() {
    std::lock_guard lock(mutex_);
    std::set<std::string> distinct;
    for (const auto& [id, entry] : checkpoints_) {
        if (const auto* channels = entry.checkpoint.channel_values.channels()) {
            for (const auto& [channel, value] : *channels) distinct.insert(value.dump());
        }
    }
    return distinct.size();
}

// Removes a checkpoint. Its pending writes stay: they belong to the thread and go with
// delete_thread or clear_writes.
void InMemoryCheckpointStore::forget(const std::string& checkpoint_id) {
    auto entry = checkpoints_.find(checkpoint_id);
    auto thread = threads_.find(entry->second.checkpoint.thread_id);
    thread->second.erase(entry->second.sequence);
    if (thread->second.empty()) threads_.erase(thread);
    checkpoints_.erase(entry);
}

}  // namespace brindlax::graph
