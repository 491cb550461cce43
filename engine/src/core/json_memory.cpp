#include "brindlax/json_memory.hpp"

#include <array>
#include <new>

namespace brindlax::json_memory {

namespace {

// Blocks are kept by size, rounded up to a multiple of kGrain.
constexpr std::size_t kGrain = 16;
constexpr std::size_t kSizes = kLargestKeptBlock / kGrain;

struct FreeBlock {
    FreeBlock* next;
};

// Trivially destructible, so a tree freed while the thread ends (by another thread-local's
// destructor) can still read that the thread keeps nothing any more.
struct KeptBlocks {
    std::array<FreeBlock*, kSizes> free{};
    std::size_t bytes = 0;
    bool will_be_returned = false;
    bool thread_ending = false;
};

thread_local KeptBlocks kept;

void return_kept_blocks() noexcept {
    for (FreeBlock*& head : kept.free) {
        while (head != nullptr) {
            FreeBlock* next = head->next;
            ::operator delete(head);
            head = next;
        }
    }
    kept.bytes = 0;
}

struct ReturnAtThreadEnd {
    ~ReturnAtThreadEnd() {
        return_kept_blocks();
        kept.thread_ending = true;
    }
};

void return_at_thread_end() noexcept {
    thread_local ReturnAtThreadEnd returner;
    kept.will_be_returned = true;
}

std::size_t size_index(std::size_t bytes) { return (bytes - 1) / kGrain; }
std::size_t block_size(std::size_t index) { return (index + 1) * kGrain; }

bool keeps(std::size_t bytes) { return bytes != 0 && bytes <= kLargestKeptBlock; }

}  // namespace

void* allocate(std::size_t bytes) {
    if (!keeps(bytes)) return ::operator new(bytes);
    std::size_t index = size_index(bytes);
    FreeBlock* block = kept.free[index];
    if (block == nullptr) return ::operator new(block_size(index));
    kept.free[index] = block->next;
    kept.bytes -= block_size(index);
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (!keeps(bytes) || kept.thread_ending) return ::operator delete(block);
    std::size_t index = size_index(bytes);
    if (kept.bytes + block_size(index) > kMostBytesKept) return ::operator delete(block);
    if (!kept.will_be_returned) return_at_thread_end();
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = kept.free[index];
    kept.free[index] = freed;
    kept.bytes += block_size(index);
}

std::size_t bytes_kept() noexcept { return kept.bytes; }

}  // namespace brindlax::json_memory
