#include "brindlax/json_memory.hpp"

#include <array>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>

#include "brindlax/fork_safety.hpp"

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

// The pool's lock. Any engine code may parse JSON, a forked child too, and while it holds an
// engine object's lock, so it is taken around fork() after those. Made at load, before any
// thread runs, and never destroyed, as threads that end while the process exits still use it.
brindlax::ForkSafeMutex& pool_mutex() {
    static auto* mutex = new brindlax::ForkSafeMutex(brindlax::LockLevel::Leaf);
    return *mutex;
}
[[maybe_unused]] const bool pool_mutex_made = (pool_mutex(), true);

// Full batches of each size, for any thread. Trivially destructible, so threads that end while
// the process exits can still use it.
struct SharedPool {
    std::array<FreeBlock*, kSizes> batches{};
    std::size_t bytes = 0;

    // Keeps the batch of blocks of size `index` headed by `batch`, or returns it to the C library
    // when the pool is full.
    void put(std::size_t index, FreeBlock* batch) noexcept {
        {
            std::lock_guard lock(pool_mutex());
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
        std::lock_guard lock(pool_mutex());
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
void share_batch(KeptBlocks& mine, std::size_t index) noexcept {
    mine.count[index] = 0;
    mine.bytes -= batch_bytes(index);
    shared.put(index, std::exchange(mine.free[index], nullptr));
}

// The slow ways of allocate() and release(), kept out of line so that the common ways find the
// thread-local once and save no registers.

// A block of size `index` for a thread that keeps none: the first of a batch from the pool, the
// rest kept.
[[gnu::noinline]] void* allocate_from_the_pool(KeptBlocks& mine, std::size_t index) {
    // An ending thread whose blocks went back already could not return a batch it took.
    if (mine.thread_ending) return ::operator new(block_size(index));
    FreeBlock* batch = shared.take(index);
    if (batch == nullptr) return ::operator new(block_size(index));
    if (!mine.will_be_returned) return_at_thread_end();
    mine.free[index] = batch->next;
    mine.count[index] = batch_length(index) - 1;
    mine.bytes += batch_bytes(index) - block_size(index);
    return batch;
}

// Makes room to keep a block of size `index`, and has the thread's blocks returned when it ends.
[[gnu::noinline]] void make_room(KeptBlocks& mine, std::size_t index) noexcept {
    if (mine.count[index] == batch_length(index)) share_batch(mine, index);
    if (!mine.will_be_returned) return_at_thread_end();
}

}  // namespace

void* allocate(std::size_t bytes) {
    if (!keeps(bytes)) return ::operator new(bytes);
    const std::size_t index = size_index(bytes);
    KeptBlocks& mine = kept;
    FreeBlock* block = mine.free[index];
    if (block == nullptr) return allocate_from_the_pool(mine, index);
    mine.free[index] = block->next;
    --mine.count[index];
    mine.bytes -= block_size(index);
    return block;
}

void release(void* block, std::size_t bytes) noexcept {
    if (!keeps(bytes)) return ::operator delete(block);
    const std::size_t index = size_index(bytes);
    KeptBlocks& mine = kept;
    if (mine.thread_ending) return ::operator delete(block);
    if (mine.count[index] == batch_length(index) || !mine.will_be_returned) make_room(mine, index);
    auto* freed = static_cast<FreeBlock*>(block);
    freed->next = mine.free[index];
    mine.free[index] = freed;
    ++mine.count[index];
    mine.bytes += block_size(index);
}

std::size_t bytes_kept() noexcept { return kept.bytes; }

std::size_t bytes_shared() noexcept {
    std::lock_guard lock(pool_mutex());
    return shared.bytes;
}

}  // namespace brindlax::json_memory
