#pragma once

// Running an engine coroutine for a caller that blocks.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace brindlax {

// Runs `work` to its end on the calling thread, which it blocks, and returns its result or
// throws its exception. Whatever the coroutine waits for resumes it on this thread. The loop
// keeps running until the coroutine is over, also while it waits on something (a channel) that
// asio does not count as work.
template <class T>
T run_blocking(asio::awaitable<T> work) {
    asio::io_context io(1);
    auto running = asio::make_work_guard(io);
    std::optional<T> result;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr thrown, T value) {
        error = thrown;
        if (!thrown) result.emplace(std::move(value));
        running.reset();
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace brindlax
