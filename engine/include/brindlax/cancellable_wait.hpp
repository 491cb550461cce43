#pragma once

// Waiting out a delay that a run's cancellation cuts short.

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "brindlax/cancel_token.hpp"

namespace brindlax::graph {

// Waits `delay` on the awaiting coroutine's executor without holding its thread. Cancelling
// `token` (which may be null) ends the wait at once. True when the whole delay passed, false when
// the token was cancelled.
asio::awaitable<bool> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token);

}  // namespace brindlax::graph
