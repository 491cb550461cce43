#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/graph_state.hpp"
#include "brindlax/graph/node.hpp"

namespace brindlax::graph {

enum class CacheScope : std::int32_t {
    Execution = 0,  // an entry serves only the run that made it, and goes when the run ends
    Reusable = 1,   // an entry serves later runs too
};

// How a cached node's results are keyed.
struct CacheKeyPolicy {
    CacheScope scope = CacheScope::Execution;
    // The part of the node's state that decides its result; empty: all of it (values()).
    std::function<json(const GraphState&)> key;
};

// Results of cached nodes, keyed by node, scope and state, with a least-recently-used bound
// shared by all nodes. Safe to use from several runs at once.
class NodeCache {
  public:
    std::optional<NodeResult> lookup(const std::string& key);
    // `run_key` tags execution-scoped entries (empty for reusable ones) so drop_run can
    // remove them when their run ends.
    void store(const std::string& key, const std::string& run_key, NodeResult result);
    void drop_run(const std::string& run_key);
    void clear();

    // 0 means unbounded; lowering the bound evicts the least recently used entries at once.
    void set_max_entries(std::uint64_t max_entries);

    std::uint64_t size() const;
    std::uint64_t hit_count() const;
    std::uint64_t miss_count() const;
    std::uint64_t eviction_count() const;
    std::uint64_t max_entries() const;

  private:
    struct Entry {
        std::string key;
        std::string run_key;
        NodeResult result;
    };

    void evict_over_bound();  // with mutex_ held

    mutable ForkSafeMutex mutex_;  // a forked child inherits the cache whole
    std::list<Entry> entries_;     // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::uint64_t max_entries_ = 0;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t evictions_ = 0;
};

}  // namespace brindlax::graph
