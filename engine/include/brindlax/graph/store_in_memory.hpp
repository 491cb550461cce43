#pragma once

// The store that lives in the process: nothing survives its last owner. Safe to use from
// several threads at once.
//
// Items are kept in namespace order (part by part), then key order: search() and
// list_namespaces() answer in that order. put() stamps created_at when it creates an item and
// updated_at on every write, from the system clock.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "brindlax/fork_safety.hpp"
#include "brindlax/graph/store.hpp"

namespace brindlax::graph {

class InMemoryStore final : public Store {
  public:
    InMemoryStore() = default;

    void put(const StoreNamespace& ns, const std::string& key, const json& value) override;
    std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) override;
    // A negative limit is std::invalid_argument.
    std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) override;
    void delete_item(const StoreNamespace& ns, const std::string& key) override;
    std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) override;

    // The number of items held.
    std::size_t size() const;

  private:
    using ItemKey = std::pair<StoreNamespace, std::string>;

    mutable ForkSafeMutex mutex_;  // a forked child inherits the store whole
    std::map<ItemKey, StoreItem> items_;
};

}  // namespace brindlax::graph
