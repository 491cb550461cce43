#pragma once

// Running an engine coroutine for a caller that blocks.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <utility>

namespace brindlax {

// Runs `work` to its end on the calling thread, which it blocks, and returns its result or
// throws its exception. Whatever the coroutine waits for resumes it on this thread.
template <class T>
T run_blocking(asio::awaitable<T> work) {
    asio::io_context io(1);
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

}  // namespace brindlax
