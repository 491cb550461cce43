#include "brindlax/json_memory.hpp"

#include <array>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

namespace brindlax::json_memory {

namespace {

constexpr std::size_t kSizes = kLargestKeptBlock / kGrain;

std::size_t size_index(std::size_t bytes) { return (bytes - 1) / kGrain; }
std::size_t block_size(std::size_t index) { return (index + 1) * kGrain; }

// How many blocks a batch of each size holds: looked up, as every release compares with it.
constexpr auto kBatchLengths = [] {
    std::array<std::size_t, kSizes> lengths{};
    for (std::size_t index = 0; index < kSizes; ++index)
        lengths[index] = kBatchBytes / ((index + 1) * kGrain);
    return lengths;
}();

std::size_t batch_length(std::size_t index) { return kBatchLengths[index]; }
std::size_t batch_bytes(std::size_t index) { return batch_length(index) * block_size(index); }

bool keeps(std::size_t bytes) { return bytes != 0 && bytes <= kLargestKeptBlock; }

// A kept block. The first block of a batch in the shared pool also links the next batch.
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* next_batch;
};
static_assert(sizeof(FreeBlock) <= kGrain);

void delete_chain(FreeBlock* head) noexcept {
    while (head != nullptr) {
        FreeBlock* next = head->next;
        ::operator delete(head);
        head = next;
    }
}

// Full batches of each size, for any thread. Trivially destructible, so threads that end while
// the process exits can still use it.
struct SharedPool {
    std::mutex mutex;
    std::array<FreeBlock*, kSizes> batches{};
    std::size_t bytes = 0;

    // Keeps the batch of blocks of size `index` headed by `batch`, or returns it to the C library
    // when the pool is full.
    void put(std::size_t index, FreeBlock* batch) noexcept {
        {
            std::lock_guard lock(mutex);
            if (bytes + batch_bytes(index) <= kMostBytesShared) {
                batch->next_batch = batches[index];
                batches[index] = batch;
                bytes += batch_bytes(index);
                return;
            }
        }
        delete_chain(batch);
    }

    // A batch of blocks of size `index`, or null when the pool has none.
    FreeBlock* take(std::size_t index) noexcept {
        std::lock_guard lock(mutex);
        FreeBlock* batch = batches[index];
        if (batch == nullptr) return nullptr;
        batches[index] = batch->next_batch;
        bytes -= batch_bytes(index);
        return batch;
    }
};
static_assert(std::is_trivially_destructible_v<SharedPool>);

constinit SharedPool shared;

// Trivially destructible, so a tree freed while the thread ends (by another thread-local's
// destructor) can still read that the thread keeps nothing any more.
struct KeptBlocks {
    std::array<FreeBlock*, kSizes> free{};
    std::array<std::size_t, kSizes> count{};
    std::size_t bytes = 0;
    bool will_be_returned = false;
    bool thread_ending = false;
};

thread_local KeptBlocks kept;

void return_kept_blocks() noexcept {
    for (FreeBlock*& head : kept.free) delete_chain(std::exchange(head, nullptr));
    kept.count = {};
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

// Hands the thread's blocks of size `index`, a whole batch, to the shared pool.
void share_batch(std::size_t index) noexcept {
    kept.count[index] = 0;
    kept.bytes -= batch_bytes(index);
    shared.put(index, std::exchange(kept.free[index], nullptr));
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (!keeps(bytes)) return ::operator new(bytes);
    const std::size_t index = size_index(bytes);
    if (kept.free[index] == nullptr) {
        // An ending thread whose blocks went back already could not return a batch it took.
        if (kept.thread_ending) return ::operator new(block_size(index));
        FreeBlock* batch = shared.take(index);
        if (batch == nullptr) return ::operator new(block_size(index));
        if (!kept.will_be_returned) return_at_thread_end();
        kept.free[index] = batch;
        kept.count[index] = batch_length(index);
        kept.bytes += batch_bytes(index);
    }
    FreeBlock* block = kept.free[index];
    kept.free[index] = block->next;
    --kept.count[index];
    kept.bytes -= block_size(index);
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (!keeps(bytes) || kept.thread_ending) return ::operator delete(block);
    const std::size_t index = size_index(bytes);
    if (kept.count[index] == batch_length(index)) share_batch(index);
    if (!kept.will_be_returned) return_at_thread_end();
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = kept.free[index];
    kept.free[index] = freed;
    ++kept.count[index];
    kept.bytes += block_size(index);
}

std::size_t bytes_kept() noexcept { return kept.bytes; }

std::size_t bytes_shared() noexcept {
    std::lock_guard lock(shared.mutex);
    return shared.bytes;
}

}  // namespace brindlax::json_memory
