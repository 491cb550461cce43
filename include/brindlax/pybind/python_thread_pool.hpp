#pragma once

// Pools of threads for engine work that calls into Python: each graph engine's worker pool and
// the tool thread pool. Each thread keeps its Python thread state for its life
// (KeptPythonThreadState, python_entry.hpp), so a node or tool that runs there does not make and
// delete one per call.
//
// The threads are the pool's own, attached to an asio::thread_pool that starts none, so that a
// thread that cannot be started leaves no thread behind. Stopping the pool discards the work
// that has not started and joins the threads, each finishing the handler it is in; the GIL is
// released meanwhile, since an ending thread takes it to delete its thread state. A process
// forked from the one that made the pool has none of its threads: there the pool is never
// stopped or joined (joining would wait forever).

#include <sys/types.h>

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace brindlax::pybind {

class PythonThreadPool {
  public:
    // Starts `count` threads, at least one. When a thread cannot be started, throws what
    // starting it threw, with the started ones stopped and joined.
    explicit PythonThreadPool(std::size_t count);
    ~PythonThreadPool() { stop_and_join(); }
    PythonThreadPool(const PythonThreadPool&) = delete;
    PythonThreadPool& operator=(const PythonThreadPool&) = delete;

    asio::thread_pool& pool() noexcept { return pool_; }
    std::size_t count() const noexcept { return threads_.size(); }
    bool forked_away() const;
    bool runs_this_thread() noexcept;

    // Discards the work that has not started and waits for the handlers in progress, without
    // the GIL. Later calls do nothing. Not from a thread of the pool.
    void stop_and_join();

  private:
    void start_threads(std::size_t count);
    void join_threads();

    const pid_t owner_;  // the process whose threads run the pool
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
};

// A graph engine's worker pool of `count` threads (GraphEngine::set_worker_pool). The last owner
// stops and joins it, without the GIL; when that is one of its own threads (a run that ends there),
// the pool is only stopped, and left to the end of the process.
std::shared_ptr<asio::thread_pool> python_worker_pool(std::size_t count);

}  // namespace brindlax::pybind
