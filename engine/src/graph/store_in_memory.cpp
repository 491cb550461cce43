/*
 * Keeps store items in an ordered map keyed by namespace and key, guarded by one mutex. put
 * creates or updates an item. search and list_namespaces walk the contiguous run of namespaces
 * that begin with a prefix, and stop at the first that does not.
 */
#include "brindlax/graph/store_in_memory.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace brindlax::graph {
namespace {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool starts_with(const StoreNamespace& ns, const StoreNamespace& prefix) {
    return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

void InMemoryStore::put(const StoreNamespace& ns, const std::string& key, const json& value) {
    // The time is read before locking. created_at is set only on first insert, so later puts keep
    // it while updated_at moves on.
    const auto now = now_ms();
    std::lock_guard lock(mutex_);
    auto [item, created] = items_.try_emplace({ns, key});
    if (created) {
        item->second.ns = ns;
        item->second.key = key;
        item->second.created_at = now;
    }
    item->second.value = value;
    item->second.updated_at = now;
}

std::optional<StoreItem> InMemoryStore::get(const StoreNamespace& ns, const std::string& key) {
    std::lock_guard lock(mutex_);
    auto item = items_.find({ns, key});
    if (item == items_.end()) return std::nullopt;
    return item->second;
}

// Namespaces that share a prefix are neighbours in the map, from the prefix itself onwards.
std::vector<StoreItem> InMemoryStore::search(const StoreNamespace& ns_prefix, std::int32_t limit) {
    // A limit of 0 returns nothing. Items come in map order: namespace first, then key.
    if (limit < 0) throw std::invalid_argument("Store.search limit must not be negative");
    std::vector<StoreItem> found;
    std::lock_guard lock(mutex_);
    // An empty prefix matches every namespace, so the walk covers the whole map until limit is
    // reached.
    for (auto item = items_.lower_bound({ns_prefix, ""});
         item != items_.end() && found.size() < static_cast<std::size_t>(limit) &&
         starts_with(item->first.first, ns_prefix);
         ++item) {
        found.push_back(item->second);
    }
    return found;
}

void InMemoryStore::delete_item(const StoreNamespace& ns, const std::string& key) {
    std::lock_guard lock(mutex_);
    items_.erase({ns, key});
}

std::vector<StoreNamespace> InMemoryStore::list_namespaces(const StoreNamespace& prefix) {
    std::vector<StoreNamespace> found;
    std::lock_guard lock(mutex_);
    for (auto item = items_.lower_bound({prefix, ""});
         item != items_.end() && starts_with(item->first.first, prefix); ++item) {
        // Items of one namespace are adjacent, so comparing with the last namespace pushed removes
        // repeats. Items (a,b)/x and (a,b)/y give one (a,b).
        if (found.empty() || found.back() != item->first.first) found.push_back(item->first.first);
    }
    return found;
}

std::size_t InMemoryStore::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace brindlax::graph
