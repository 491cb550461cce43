#pragma once

// The async runtime: one process-wide event loop with exactly one thread, on which every engine
// coroutine started from Python runs (GraphEngine.run_async, run_stream_async, resume_async).
// Any number of runs overlap on it. A run's blocking work holds the thread while it lasts:
// Python nodes of an engine without a worker pool run inline on it.
//
// The first call of async_runtime() builds it; when that fails (the thread cannot be started),
// the error reaches the caller and the next call tries again. When Python exits, the loop stops
// after the handler it is running and the thread is joined, while the interpreter is still
// whole, so that handler may finish its Python work. Whatever is still queued is never run: runs
// in flight then never complete their futures.
//
// A process forked from the one that built the runtime has no runtime thread, and the loop's
// state it inherited may show that thread waiting inside it: such a child never touches the
// loop (it neither stops nor destroys it at exit, which would wait forever for the missing
// thread), and its awaitable runs are refused.

#include <sys/types.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace brindlax::pybind {

class AsyncRuntime {
  public:
    AsyncRuntime();
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Where runs are spawned; their completion handlers run on the runtime thread too.
    asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }

    // Stops the loop after the handler it is running and joins the thread; queued handlers stay
    // unrun until the runtime is destroyed. Later calls do nothing. Call without the GIL: the
    // running handler may need it.
    void stop();

    // Whether this process was forked from the one that built the runtime.
    bool forked_away() const;

  private:
    const pid_t owner_;  // the process that built the runtime
    asio::io_context io_;
    // Keeps the loop running while no run is queued.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The process-wide runtime, built by the first call; concurrent first calls build one. Call
// with the GIL held: the first call registers the stop with Python's atexit. In a process
// forked after the runtime was built, throws std::runtime_error.
AsyncRuntime& async_runtime();

// Whether the calling thread is the runtime thread (a node, store or callback of an awaitable
// run that runs inline on it). A run started from there and waited for would wait for the very
// thread its caller is blocking.
bool on_async_runtime_thread() noexcept;

}  // namespace brindlax::pybind
