#pragma once

// The calls one provider has in flight, at most `limit` at once (limits.max_operations). A call
// beyond them waits for a slot, in order of arrival, without holding a thread; it gives up when
// its deadline passes or its cancel token is cancelled first.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "brindlax/cancel_token.hpp"
#include "brindlax/fork_safety.hpp"

namespace brindlax::llm {

class OperationSlots {
  public:
    explicit OperationSlots(std::uint64_t limit) : limit_(limit) {}

    enum class Wait { Admitted, TimedOut, Cancelled };

    // Waits for a slot. Once admitted the caller holds it until it calls release().
    asio::awaitable<Wait> acquire(std::chrono::steady_clock::time_point deadline,
                                  std::shared_ptr<graph::CancelToken> cancel_token);
    // Hands the slot to the call that has waited longest, or frees it.
    void release();

  private:
    struct Waiter;

    const std::uint64_t limit_;
    ForkSafeMutex mutex_;  // guards the members below
    std::uint64_t in_flight_ = 0;
    std::list<Waiter*> waiting_;
    // A forked child has none of the parent's calls: their slots are free there.
    ResetInForkedChild forget_calls_in_child_{[this] {
        in_flight_ = 0;
        waiting_.clear();
    }};
};

}  // namespace brindlax::llm
