/*
 * Waits for a delay on the calling coroutine's executor, ending early if the token is cancelled.
 * It returns true only if the token is null or was never cancelled.
 */
#include "brindlax/cancellable_wait.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <stop_token>

namespace brindlax::graph {

asio::awaitable<bool> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token) {
    // A null token makes the wait uncancellable, so it always runs the full delay and returns
    // true.
    if (token && token->is_cancelled()) co_return false;
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
    std::optional<std::stop_callback<CancelTimer>> on_cancel;
    if (token) on_cancel.emplace(token->stop_token(), CancelTimer{timer});
    asio::error_code ignored;
    // The wait's error code is dropped. The result comes from the token's state afterwards, so a
    // cancel that lands just after expiry still gives false.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return !(token && token->is_cancelled());
}

}  // namespace brindlax::graph
