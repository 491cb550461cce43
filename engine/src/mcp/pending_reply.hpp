#pragma once

// The answer to one request, awaited by the coroutine that sent it and settled once by whichever
// thread learns it first: the reader with the server's response, the deadline, a cancellation, or
// the end of the transport. Later settlements do nothing.
//
// The reply's channel belongs to the awaiting coroutine's executor, which may be a blocking
// caller's own loop, destroyed as soon as the coroutine is over. So the last owner of a reply must
// be the awaiting side, and a thread that settles it still touches that loop after it has handed
// the answer over: the coroutine leaves wait() only once the settling thread has let go of the
// lock it settles under.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>
#include <utility>

#include "brindlax/json.hpp"

namespace brindlax::mcp {

class PendingReply {
  public:
    // `executor`: where the awaiting coroutine resumes.
    explicit PendingReply(const asio::any_io_executor& executor) : channel_(executor, 1) {}

    // Safe from any thread; waits for nothing but a settlement in progress.
    void answer(json response) { settle(Settlement{std::move(response), nullptr}); }
    void fail(std::exception_ptr error) { settle(Settlement{json(), std::move(error)}); }

    // The response, or the failure rethrown. Await once.
    asio::awaitable<json> wait() {
        Settlement settlement = co_await channel_.async_receive(asio::use_awaitable);
        { const std::lock_guard settler_is_done(mutex_); }
        if (settlement.error) std::rethrow_exception(settlement.error);
        co_return std::move(settlement.response);
    }

  private:
    struct Settlement {
        json response;
        std::exception_ptr error;
    };
    using Channel = asio::experimental::concurrent_channel<void(asio::error_code, Settlement)>;

    void settle(Settlement settlement) {
        const std::lock_guard lock(mutex_);
        if (settled_) return;
        settled_ = true;
        channel_.try_send(asio::error_code{}, std::move(settlement));
    }

    std::mutex mutex_;
    bool settled_ = false;
    Channel channel_;
};

}  // namespace brindlax::mcp
