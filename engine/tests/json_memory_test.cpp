// JSON trees keep their freed blocks per thread for the next tree; what a thread keeps must stay
// bounded and must go back to the C library when the thread ends, whatever frees the last tree.

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstddef>
#include <thread>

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

// Slack for what creating and joining a thread leaves with the C library.
constexpr std::size_t kThreadSlack = 64 * 1024;

TEST(JsonMemory, AThreadKeepsAtMostItsBound) {
    json tree = tree_of_records(100'000);  // several times the bound in small blocks
    tree = nullptr;
    EXPECT_GT(json_memory::bytes_kept(), 0u);
    EXPECT_LE(json_memory::bytes_kept(), json_memory::kMostBytesKept);
}

TEST(JsonMemory, AnEndingThreadReturnsWhatItKept) {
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

}  // namespace
