#pragma once

// Long-term memory: a namespaced key/value store that outlives single conversations. A
// checkpoint remembers one thread of one graph; a store remembers facts across all threads (a
// user's preferences, say, under the namespace {"users", user_id, "prefs"}).
//
// An engine with a store installed hands it to every node through RunContext::store. The store
// of this library is InMemoryStore (store_in_memory.hpp); Python programs may write their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlax/json.hpp"

namespace brindlax::graph {

// Hierarchical, outermost part first.
using StoreNamespace = std::vector<std::string>;

// One item of a store: its namespace, its key, its value, and when it was written.
struct StoreItem {
    StoreNamespace ns;
    std::string key;
    json value;
    std::int64_t created_at = 0;  // Unix epoch milliseconds
    std::int64_t updated_at = 0;  // Unix epoch milliseconds
};

// The store interface. Implementations may be called from any engine thread, also from
// several at once.
class Store {
  public:
    virtual ~Store() = default;

    // Writes the value, replacing whatever the namespace held under the key.
    virtual void put(const StoreNamespace& ns, const std::string& key, const json& value) = 0;
    // The item, or nothing: absence is an answer, not an error.
    virtual std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) = 0;
    // Items whose namespace starts with the prefix (part by part), at most `limit` of them.
    virtual std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) = 0;
    // Removes the item; nothing happens when there is none.
    virtual void delete_item(const StoreNamespace& ns, const std::string& key) = 0;
    // The namespaces that start with the prefix and hold at least one item.
    virtual std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) = 0;
};

}  // namespace brindlax::graph
