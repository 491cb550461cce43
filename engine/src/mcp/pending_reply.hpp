#pragma once

// The answer to one request, awaited by the coroutine that sent it and settled once by whichever
// thread learns it first: the reader with the server's response, the deadline, a cancellation, or
// the end of the transport. Later settlements do nothing.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <exception>
#include <utility>

#include "brindlax/json.hpp"

namespace brindlax::mcp {

class PendingReply {
  public:
    // `executor`: where the awaiting coroutine resumes.
    explicit PendingReply(const asio::any_io_executor& executor) : channel_(executor, 1) {}

    // Safe from any thread; never blocks.
    void answer(json response) { settle(Settlement{std::move(response), nullptr}); }
    void fail(std::exception_ptr error) { settle(Settlement{json(), std::move(error)}); }

    // The response, or the failure rethrown. Await once.
    asio::awaitable<json> wait() {
        Settlement settlement = co_await channel_.async_receive(asio::use_awaitable);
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
        if (settled_.exchange(true)) return;
        channel_.try_send(asio::error_code{}, std::move(settlement));
    }

    std::atomic<bool> settled_{false};
    Channel channel_;
};

}  // namespace brindlax::mcp
