#pragma once

// Runs an engine coroutine to its end on the calling thread, for the synchronous form of an
// operation whose working is a coroutine. The coroutine's own waits (timers, replies from other
// threads) hold this thread while it runs; its result or exception is the call's.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace brindlax {

template <class T>
T run_here(asio::awaitable<T> work) {
    asio::io_context io(1);
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace brindlax
