#pragma once

#include <cstddef>

namespace brindlax {

namespace json_memory {

// The largest block kept for reuse. Blocks are kept by size, rounded up to a multiple of kGrain.
inline constexpr std::size_t kLargestKeptBlock = 256;
inline constexpr std::size_t kGrain = 16;
// Blocks of one size move between a thread and the shared pool in batches of about this many
// bytes (each a lock taken); a thread keeps at most one batch of each size.
inline constexpr std::size_t kBatchBytes = 8192;
inline constexpr std::size_t kMostBytesKeptByAThread = kBatchBytes * (kLargestKeptBlock / kGrain);
// How many bytes of blocks the pool that all threads share keeps at most.
inline constexpr std::size_t kMostBytesShared = std::size_t{8} << 20;

// Memory for the parts of JSON trees: map nodes, containers, short arrays. A tree is many small
// blocks, so a freed block is kept for the next tree; the general allocator's own caches hold too
// few of one size for that. The thread that frees a block keeps it, up to a batch of its size;
// a full batch goes to a pool all threads share, up to kMostBytesShared, and a
// thread whose own blocks of a size are used up takes a batch from there. So a thread that built
// a large tree once and then waits keeps little, and what all threads keep together stays near
// kMostBytesShared whatever their number. Blocks may be freed on any thread. A thread's own kept
// blocks go back when the thread ends.
void* allocate(std::size_t bytes);
void release(void* block, std::size_t bytes) noexcept;

// Bytes the calling thread keeps for reuse.
std::size_t bytes_kept() noexcept;
// Bytes the shared pool keeps.
std::size_t bytes_shared() noexcept;

}  // namespace json_memory

// The allocator the engine's JSON type gives its containers.
template <class T>
struct JsonAllocator {
    using value_type = T;

    JsonAllocator() noexcept = default;
    template <class U>
    JsonAllocator(const JsonAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        return static_cast<T*>(json_memory::allocate(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept {
        json_memory::release(block, count * sizeof(T));
    }

    friend bool operator==(const JsonAllocator&, const JsonAllocator&) noexcept { return true; }
};

}  // namespace brindlax
