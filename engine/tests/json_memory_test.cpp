// JSON trees keep their freed blocks for the next tree: a few per thread, the rest in a pool all
// threads share. What they keep must stay bounded whatever the number of threads, and what a
// thread keeps must go back to the C library when the thread ends, whatever frees the last tree.

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <cstddef>
#include <thread>
#include <vector>

#include "brindlax/json.hpp"

namespace {

using brindlax::json;
namespace json_memory = brindlax::json_memory;

// Many small blocks: a map node and a short array per record.
json tree_of_records(std::size_t records) {
    json tree = json::array();
    for (std::size_t i = 0; i < records; ++i) tree.push_back({{"id", i}, {"tags", {"a", "b"}}});
    return tree;
}

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// A thread's tree takes its blocks from the shared pool first and gives them back there: with
// the pool full before it starts, it is full again after, and the heap shows only what the
// thread itself kept.
void fill_the_shared_pool() {
    json tree = tree_of_records(100'000);
    tree = nullptr;
}

// Slack for what creating and joining a thread leaves with the C library.
constexpr std::size_t kThreadSlack = 64 * 1024;

TEST(JsonMemory, AThreadAndThePoolKeepAtMostTheirBounds) {
    json tree = tree_of_records(100'000);  // several times the bounds in small blocks
    tree = nullptr;
    EXPECT_GT(json_memory::bytes_kept(), 0u);
    EXPECT_LE(json_memory::bytes_kept(), json_memory::kMostBytesKeptByAThread);
    EXPECT_GT(json_memory::bytes_shared(), 0u);
    EXPECT_LE(json_memory::bytes_shared(), json_memory::kMostBytesShared);
}

TEST(JsonMemory, ATreeReusesTheBlocksOfTheOneBefore) {
    json tree = tree_of_records(10'000);
    tree = nullptr;
    const std::size_t kept = json_memory::bytes_kept() + json_memory::bytes_shared();
    tree = tree_of_records(10'000);
    EXPECT_LT(json_memory::bytes_kept() + json_memory::bytes_shared(), kept);
}

TEST(JsonMemory, WhatIdleThreadsKeepTogetherIsBoundedWhateverTheirNumber) {
    constexpr std::size_t kThreads = 64;
    std::vector<std::size_t> kept(kThreads);
    std::barrier all_freed(kThreads + 1);
    std::barrier all_counted(kThreads + 1);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            json tree = tree_of_records(20'000);  // more than one thread could keep
            tree = nullptr;
            all_freed.arrive_and_wait();
            kept[i] = json_memory::bytes_kept();
            all_counted.arrive_and_wait();
        });
    }
    all_freed.arrive_and_wait();
    all_counted.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    std::size_t together = json_memory::bytes_shared();
    for (std::size_t bytes : kept) {
        EXPECT_LE(bytes, json_memory::kMostBytesKeptByAThread);
        together += bytes;
    }
    EXPECT_LE(together,
              json_memory::kMostBytesShared + kThreads * json_memory::kMostBytesKeptByAThread);
    // A tree of records uses a few sizes: each thread keeps a batch of a few sizes at most.
    EXPECT_LE(together, json_memory::kMostBytesShared + kThreads * 64 * 1024);
}

TEST(JsonMemory, AnEndingThreadReturnsWhatItKept) {
    fill_the_shared_pool();
    const std::size_t before = heap_in_use();
    std::size_t kept_while_running = 0;
    std::thread([&] {
        json tree = tree_of_records(10'000);
        tree = nullptr;
        kept_while_running = json_memory::bytes_kept();
    }).join();
    EXPECT_GT(kept_while_running, 0u);
    EXPECT_LE(heap_in_use(), before + kThreadSlack);
}

TEST(JsonMemory, ATreeFreedAfterItsThreadReturnedItsBlocksIsNotKept) {
    fill_the_shared_pool();
    const std::size_t before = heap_in_use();
    std::thread([] {
        // Made before the thread keeps anything, so destroyed after the kept blocks went back.
        thread_local json freed_last;
        json first = tree_of_records(1'000);
        first = nullptr;
        freed_last = tree_of_records(10'000);
    }).join();
    EXPECT_LE(heap_in_use(), before + kThreadSlack);
}

TEST(JsonMemory, AnEndingThreadKeepsNothingOfATreeBuiltAfterItsBlocksWentBack) {
    fill_the_shared_pool();  // a batch of every size to take
    static std::size_t kept_at_end;
    kept_at_end = 1;
    std::thread([] {
        struct BuildsATreeAtThreadEnd {
            ~BuildsATreeAtThreadEnd() {
                json tree = tree_of_records(10);
                tree = nullptr;
                kept_at_end = json_memory::bytes_kept();
            }
        };
        // Made before the thread keeps anything, so destroyed after the kept blocks went back.
        thread_local BuildsATreeAtThreadEnd builder;
        json first = tree_of_records(1'000);
    }).join();
    EXPECT_EQ(kept_at_end, 0u);
}

}  // namespace
