/*
 * Keeps checkpoints in process memory behind one mutex. Each checkpoint id maps to an entry that
 * holds its sequence number and its channel values as shared ChannelValue objects, with the rest
 * packed as CBOR. For each thread, a map from sequence to entry gives history order, and a map
 * from thread and request id to sequences finds a request's checkpoints. keep and forget update
 * all three maps together, and every path that adds or removes a checkpoint goes through them.
 * Pending writes and thread holders live in separate maps keyed by thread.
 */
#include "brindlax/graph/checkpoint_memory_store.hpp"

#include <algorithm>
#include <set>

namespace brindlax::graph {

using storage::require_storable_text;

// Validation and packing run before the lock is taken, so a failing checkpoint changes nothing and
// the lock is held only for the update.
void InMemoryCheckpointStore::save(const Checkpoint& checkpoint) {
    storage::require_storable(checkpoint);
    std::string packed = pack(checkpoint);
    std::lock_guard lock(mutex_);
    keep(checkpoint, std::move(packed));
}

// The latest checkpoint is the one with the highest sequence in the thread's map. A thread with
// none gives an empty latest id, and require_latest checks it against expected_latest_id before
// anything is kept.
void InMemoryCheckpointStore::save_if_latest(const Checkpoint& checkpoint,
                                             const std::string& expected_latest_id) {
    storage::require_storable(checkpoint);
    std::string packed = pack(checkpoint);
    std::lock_guard lock(mutex_);
    const auto thread = threads_.find(checkpoint.thread_id);
    const std::string latest =
        thread == threads_.end() ? std::string() : thread->second.rbegin()->second->first;
    require_latest(latest, checkpoint, expected_latest_id);
    keep(checkpoint, std::move(packed));
}

// The first holder claims the thread. Asking again with the same holder succeeds, and a different
// holder gets ThreadBusyError until the first one releases the thread.
void InMemoryCheckpointStore::hold_thread(const std::string& thread_id, const std::string& holder) {
    std::lock_guard lock(mutex_);
    const auto [held, taken] = holders_.try_emplace(thread_id, holder);
    if (!taken && held->second != holder)
        throw ThreadBusyError(thread_id, "on another engine of this process");
}

// Only the current holder can release; a release by anyone else, or for a thread nobody holds,
// does nothing.
void InMemoryCheckpointStore::release_thread(const std::string& thread_id,
                                             const std::string& holder) {
    std::lock_guard lock(mutex_);
    if (const auto held = holders_.find(thread_id);
        held != holders_.end() && held->second == holder)
        holders_.erase(held);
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
    return unpack(*found);
}

// Walks the thread's sequences from the highest down, so history comes newest first and stops
// after limit checkpoints; an unknown thread gives an empty list.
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
        history.push_back(unpack(*newest->second));
    }
    return history;
}

// Ids are collected first because forget erases from this thread's map during the loop, and drops
// the map once it is empty. Pending writes for the thread are then erased whether or not their
// checkpoint is still kept.
void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
    require_storable_text(thread_id, "thread_id");
    std::lock_guard lock(mutex_);
    if (auto thread = threads_.find(thread_id); thread != threads_.end()) {
        std::vector<std::string> ids;
        for (const auto& [sequence, kept] : thread->second) ids.push_back(kept->first);
        for (const auto& id : ids) forget(id);
    }
    std::erase_if(writes_, [&](const auto& entry) { return entry.first.first == thread_id; });
}

// Returns the checkpoint with the highest sequence that either metadata key links to this request.
std::optional<Checkpoint> InMemoryCheckpointStore::load_latest_of_request(
    const std::string& thread_id, const std::string& request_id) {
    require_storable_text(thread_id, "thread_id");
    require_storable_text(request_id, "request_id");
    std::lock_guard lock(mutex_);
    const auto found = requests_.find({thread_id, request_id});
    if (found == requests_.end()) return std::nullopt;
    return unpack(*threads_.at(thread_id).at(*found->second.rbegin()));
}

// Each task keeps at most one write per checkpoint: a second write with the same task_id replaces
// the first in place, keeping its position.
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

// Counts distinct channel values across all kept checkpoints by their dumped text, so equal values
// held in different objects count once. Checkpoints whose values were not split into channels add
// nothing.
std::size_t InMemoryCheckpointStore::blob_count() {
    std::lock_guard lock(mutex_);
    std::set<std::string> distinct;
    for (const auto& [id, entry] : checkpoints_) {
        if (const auto* channels = entry.channel_values.channels()) {
            for (const auto& [channel, value] : *channels) distinct.insert(value.dump());
        }
    }
    return distinct.size();
}

// The id, thread id and channel values are kept beside the packed record, not in it. unpack reads
// fields back by position, so the order here must match it.
std::string InMemoryCheckpointStore::pack(const Checkpoint& checkpoint) {
    std::string packed;
    json::to_cbor(
        json::array({checkpoint.parent_id, checkpoint.current_node, checkpoint.next_nodes,
                     static_cast<std::int32_t>(checkpoint.interrupt_phase),
                     checkpoint.barrier_state, checkpoint.channel_versions, checkpoint.metadata,
                     checkpoint.step, checkpoint.timestamp, checkpoint.schema_version}),
        packed);
    return packed;
}

Checkpoint InMemoryCheckpointStore::unpack(const Kept& kept) {
    const json record = json::from_cbor(kept.second.packed);
    Checkpoint checkpoint;
    checkpoint.id = kept.first;
    checkpoint.thread_id = *kept.second.thread_id;
    checkpoint.channel_values = kept.second.channel_values;
    checkpoint.parent_id = record[0].get<std::string>();
    checkpoint.current_node = record[1].get<std::string>();
    checkpoint.next_nodes = record[2].get<std::vector<std::string>>();
    checkpoint.interrupt_phase = static_cast<CheckpointPhase>(record[3].get<std::int32_t>());
    checkpoint.barrier_state = record[4].get<BarrierState>();
    checkpoint.channel_versions = record[5];
    checkpoint.metadata = record[6];
    checkpoint.step = record[7].get<std::int64_t>();
    checkpoint.timestamp = record[8].get<std::int64_t>();
    checkpoint.schema_version = record[9].get<std::uint32_t>();
    return checkpoint;
}

// Saving an existing id again keeps its old sequence, so the checkpoint keeps its place in
// history; the old entry is forgotten first so its request links and thread slot go away. A new id
// takes next_sequence_ and advances it.
void InMemoryCheckpointStore::keep(const Checkpoint& checkpoint, std::string packed) {
    std::uint64_t sequence = next_sequence_;
    if (auto existing = checkpoints_.find(checkpoint.id); existing != checkpoints_.end()) {
        sequence = existing->second.sequence;
        forget(checkpoint.id);
    } else {
        ++next_sequence_;
    }
    auto& thread = *threads_.try_emplace(checkpoint.thread_id).first;
    std::vector<std::string> requests;
    // When both keys name the same request it is linked only once, so forget erases that sequence
    // only once.
    for (const char* key : {kTurnRequestKey, kResumeRequestKey}) {
        std::string request = named_request(checkpoint, key);
        if (request.empty() ||
            std::find(requests.begin(), requests.end(), request) != requests.end())
            continue;
        requests_[{checkpoint.thread_id, request}].insert(sequence);
        requests.push_back(std::move(request));
    }
    // The entry points at the thread map's key rather than holding its own copy of the thread id.
    auto& kept = *checkpoints_
                      .insert_or_assign(checkpoint.id,
                                        Entry{sequence, &thread.first, checkpoint.channel_values,
                                              std::move(packed), std::move(requests)})
                      .first;
    thread.second[sequence] = &kept;
}

// Removes a checkpoint. Its pending writes stay: they belong to the thread and go with
// delete_thread or clear_writes.
void InMemoryCheckpointStore::forget(const std::string& checkpoint_id) {
    // Callers pass only ids that are kept: keep checks first, and delete_thread takes its ids from
    // the thread map. Emptied request sets and threads are erased, so later lookups find no entry
    // rather than an empty one.
    auto entry = checkpoints_.find(checkpoint_id);
    for (const std::string& request : entry->second.requests) {
        const auto sequences = requests_.find({*entry->second.thread_id, request});
        sequences->second.erase(entry->second.sequence);
        if (sequences->second.empty()) requests_.erase(sequences);
    }
    auto thread = threads_.find(*entry->second.thread_id);
    thread->second.erase(entry->second.sequence);
    if (thread->second.empty()) threads_.erase(thread);
    checkpoints_.erase(entry);
}

}  // namespace brindlax::graph
