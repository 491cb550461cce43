/*
 * An LRU cache of node results, keyed by string and tagged with the run key that stored each
 * entry, with all state behind one mutex. `entries_` is kept most recently used first, and
 * `index_` maps each key to its list node, so a hit or a replacement never scans the list. Hit,
 * miss and eviction counters are kept beside the entries.
 */
#include "brindlax/graph/node_cache.hpp"

#include <utility>

namespace brindlax::graph {

std::optional<NodeResult> NodeCache::lookup(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = index_.find(key);
    if (found == index_.end()) {
        ++misses_;
        return std::nullopt;
    }
    ++hits_;
    // splice moves the found node to the front without invalidating the iterator held in index_,
    // so the entry becomes the most recently used and its index entry stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->result;
}

void NodeCache::store(const std::string& key, const std::string& run_key, NodeResult result) {
    std::lock_guard lock(mutex_);
    // A key stored again replaces its older entry rather than adding a second one, so each key has
    // at most one list node.
    if (auto found = index_.find(key); found != index_.end()) {
        entries_.erase(found->second);
        index_.erase(found);
    }
    entries_.push_front(Entry{key, run_key, std::move(result)});
    index_[key] = entries_.begin();
    evict_over_bound();
}

void NodeCache::drop_run(const std::string& run_key) {
    std::lock_guard lock(mutex_);
    // Removes every entry of the run wherever it sits in recency order; these removals are not
    // counted as evictions.
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        if (entry->run_key == run_key) {
            index_.erase(entry->key);
            entry = entries_.erase(entry);
        } else {
            ++entry;
        }
    }
}

void NodeCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    index_.clear();
}

void NodeCache::set_max_entries(std::uint64_t max_entries) {
    std::lock_guard lock(mutex_);
    max_entries_ = max_entries;
    evict_over_bound();
}

void NodeCache::evict_over_bound() {
    // A bound of 0 means no bound. Otherwise entries go from the back, least recently used first:
    // with a bound of 2 and three entries, only the oldest is dropped.
    if (max_entries_ == 0) return;
    while (entries_.size() > max_entries_) {
        index_.erase(entries_.back().key);
        entries_.pop_back();
        ++evictions_;
    }
}

std::uint64_t NodeCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t NodeCache::hit_count() const {
    std::lock_guard lock(mutex_);
    return hits_;
}

std::uint64_t NodeCache::miss_count() const {
    std::lock_guard lock(mutex_);
    return misses_;
}

std::uint64_t NodeCache::eviction_count() const {
    std::lock_guard lock(mutex_);
    return evictions_;
}

std::uint64_t NodeCache::max_entries() const {
    std::lock_guard lock(mutex_);
    return max_entries_;
}

}  // namespace brindlax::graph
