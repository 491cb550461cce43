#pragma once

// Running an engine coroutine for a caller that blocks.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace brindlax {

// An engine coroutine that the calling thread runs, all at once or a slice at a time (a caller
// that has something to look at between slices). Whatever the coroutine waits for resumes it on
// the thread that runs it. The loop keeps running until the coroutine is over, also while it
// waits on something (a channel) that asio does not count as work.
template <class T>
class BlockingRun {
  public:
    explicit BlockingRun(asio::awaitable<T> work) : io_(1), running_(asio::make_work_guard(io_)) {
        asio::co_spawn(io_, std::move(work), [this](std::exception_ptr thrown, T value) {
            error_ = thrown;
            if (!thrown) result_.emplace(std::move(value));
            over_ = true;
            running_.reset();
        });
    }
    BlockingRun(const BlockingRun&) = delete;
    BlockingRun& operator=(const BlockingRun&) = delete;

    // Runs the coroutine on the calling thread for at most `slice`; true once it is over.
    bool run_for(std::chrono::milliseconds slice) {
        if (!over_) io_.run_for(slice);
        return over_;
    }
    // Runs the coroutine to its end, then returns its result or throws its exception.
    T finish() {
        io_.run();
        if (error_) std::rethrow_exception(error_);
        return std::move(*result_);
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> running_;
    std::optional<T> result_;
    std::exception_ptr error_;
    bool over_ = false;
};

// The calling thread's current T for a stretch of code: a scope makes `value` current, and the
// one current before comes back when it ends.
template <class T>
class ThreadScope {
  public:
    explicit ThreadScope(const T* value) noexcept : previous_(current()) { current() = value; }
    ~ThreadScope() { current() = previous_; }
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

    // The calling thread's current T; null: none.
    static const T*& current() noexcept {
        thread_local const T* value = nullptr;
        return value;
    }

  private:
    const T* previous_;
};

// What a thread does while it waits in run_blocking: by default it runs the coroutine to its
// end. A host that has something to look at meanwhile (the Python binding looks for Ctrl-C)
// installs a waiter on the thread for a stretch of code; run_blocking then hands the waiter a way
// to run the coroutine a slice at a time (true once it is over), and the waiter runs it until it
// is over, asking the work to stop meanwhile if it must (through the work's own cancel token).
// Waits nested in a slice (the coroutine calls back into the host, which blocks again) see no
// waiter unless they install their own.
using BlockingWaiter =
    std::function<void(const std::function<bool(std::chrono::milliseconds)>& run_slice)>;
using BlockingWaiterScope = ThreadScope<BlockingWaiter>;

// A host that waits on a thread looks between slices for requests to stop, so not while one
// slice does long work without yielding (a large checkpoint saved, a state read). Before the
// engine starts work that a cancelled token keeps from starting (a super-step), it has the host
// of the thread look at once: a stop asked for by then has cancelled the work's token when the
// engine reads it, as a token cancelled by then from another thread has. A host installs its look
// on the thread for as long as it waits; the look never blocks for long.
using StopLook = std::function<void()>;
using StopLookScope = ThreadScope<StopLook>;

inline void look_for_stop_requests() {
    if (const StopLook* look = StopLookScope::current()) (*look)();
}

// Runs `work` to its end on the calling thread, which it blocks, and returns its result or
// throws its exception.
template <class T>
T run_blocking(asio::awaitable<T> work) {
    BlockingRun<T> run(std::move(work));
    if (const BlockingWaiter* waiter = BlockingWaiterScope::current()) {
        const BlockingWaiterScope nested(nullptr);
        (*waiter)([&](std::chrono::milliseconds slice) { return run.run_for(slice); });
    }
    return run.finish();
}

}  // namespace brindlax
