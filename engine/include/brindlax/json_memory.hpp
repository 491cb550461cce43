#pragma once

#include <cstddef>

namespace brindlax {

namespace json_memory {

// The largest block a thread keeps for reuse, and how many bytes of such blocks it keeps at most.
inline constexpr std::size_t kLargestKeptBlock = 256;
inline constexpr std::size_t kMostBytesKept = std::size_t{4} << 20;

// Memory for the parts of JSON trees: map nodes, containers, short arrays. A tree is many small
// blocks, so a block freed on a thread is kept there, up to kMostBytesKept, for the next tree
// that thread builds; the general allocator's own caches hold too few of one size for that.
// Blocks may be freed on any thread. A thread's kept blocks go back when the thread ends.
void* allocate(std::size_t bytes);
void release(void* block, std::size_t bytes) noexcept;

// Bytes the calling thread keeps for reuse.
std::size_t bytes_kept() noexcept;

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
