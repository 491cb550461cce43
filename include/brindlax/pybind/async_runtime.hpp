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

  private:
    asio::io_context io_;
    // Keeps the loop running while no run is queued.
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

// The process-wide runtime, built by the first call; concurrent first calls build one. Call
// with the GIL held: the first call registers the stop with Python's atexit.
AsyncRuntime& async_runtime();

// Whether the calling thread is the runtime thread (a node, store or callback of an awaitable
// run that runs inline on it). A run started from there and waited for would wait for the very
// thread its caller is blocking.
bool on_async_runtime_thread() noexcept;

}  // namespace brindlax::pybind
