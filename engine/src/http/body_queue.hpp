#pragma once

// The body chunks of one response that arrived and were not read yet, within bounds. A chunk
// joins while the queue has room, and always when the queue is empty, so that any chunk gets
// through however large; a chunk refused for room pauses its transfer until the reader has taken
// what waits.
//
// Not thread-safe: its owner guards it.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace brindlax::http {

class BodyQueue {
  public:
    BodyQueue(std::uint64_t max_chunks, std::uint64_t max_bytes)
        : max_chunks_(max_chunks), max_bytes_(max_bytes) {}

    // False when the chunk must wait for room: the transfer pauses.
    bool push(std::string_view chunk);

    struct Taken {
        std::vector<std::string> chunks;  // in arrival order
        bool resume = false;              // a chunk was refused for room, which there is now
    };
    Taken take();

    bool empty() const noexcept { return chunks_.empty(); }

  private:
    const std::uint64_t max_chunks_;
    const std::uint64_t max_bytes_;
    std::deque<std::string> chunks_;
    std::uint64_t bytes_ = 0;
    bool paused_ = false;
};

}  // namespace brindlax::http
