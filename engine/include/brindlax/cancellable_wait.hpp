#pragma once

// Waiting out a delay that a run's cancellation cuts short.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "brindlax/cancel_token.hpp"

namespace brindlax::graph {

// Cancels a timer from any thread (a stop callback, another caller): only posts to the timer's
// executor, never blocks.
struct CancelTimer {
    std::shared_ptr<asio::steady_timer> timer;
    void operator()() const {
        asio::post(timer->get_executor(), [timer = timer] { timer->cancel(); });
    }
};

// Waits `delay` on the awaiting coroutine's executor without holding its thread. Cancelling
// `token` (which may be null) ends the wait at once. True when the whole delay passed, false when
// the token was cancelled.
asio::awaitable<bool> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token);

}  // namespace brindlax::graph
