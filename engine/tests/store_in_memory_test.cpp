// The in-memory long-term store used from many engine threads at once, which Python cannot do:
// its calls into a store hold the GIL.

#include "brindlax/graph/store_in_memory.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using brindlax::json;
using brindlax::graph::InMemoryStore;
using brindlax::graph::StoreNamespace;

constexpr int kWorkers = 8;
constexpr int kKeysPerWorker = 200;

TEST(InMemoryStore, WritersAndReadersOnManyThreadsSeeWholeItems) {
    InMemoryStore store;
    std::vector<std::thread> workers;
    for (int worker = 0; worker < kWorkers; ++worker) {
        workers.emplace_back([&store, worker] {
            const StoreNamespace ns{"users", std::to_string(worker)};
            for (int key = 0; key < kKeysPerWorker; ++key) {
                const auto name = std::to_string(key);
                store.put(ns, name, json{{"worker", worker}, {"key", key}});
                auto item = store.get(ns, name);
                ASSERT_TRUE(item);
                EXPECT_EQ(item->value, (json{{"worker", worker}, {"key", key}}));
                if (key % 2) store.delete_item(ns, name);
                store.search({"users"}, 10);  // readers of other namespaces meanwhile
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(store.size(), static_cast<std::size_t>(kWorkers * kKeysPerWorker / 2));
    EXPECT_EQ(store.list_namespaces({"users"}).size(), static_cast<std::size_t>(kWorkers));
    EXPECT_EQ(store.search({"users", "3"}, 1000).size(),
              static_cast<std::size_t>(kKeysPerWorker / 2));
}

}  // namespace
