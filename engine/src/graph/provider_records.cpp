/*
 * Records of a run's provider calls: outcomes appended in arrival order, and loop history entries
 * by key. Each set is behind its own mutex, and a snapshot returns a copy taken under that lock.
 */
#include "brindlax/graph/provider_records.hpp"

#include <utility>

namespace brindlax::graph {

void ProviderOutcomes::append(qarn::SharedOutcome outcome) {
    std::lock_guard lock(mutex_);
    outcomes_.push_back(std::move(outcome));
}

std::vector<qarn::SharedOutcome> ProviderOutcomes::snapshot() const {
    std::lock_guard lock(mutex_);
    return outcomes_;
}

void ProviderLoopHistory::put(const std::string& key, Entry entry) {
    std::lock_guard lock(mutex_);
    // A later put with the same key replaces the earlier entry.
    entries_.insert_or_assign(key, std::move(entry));
}

std::map<std::string, ProviderLoopHistory::Entry> ProviderLoopHistory::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

}  // namespace brindlax::graph
