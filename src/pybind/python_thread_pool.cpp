#include "brindlax/pybind/python_thread_pool.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>

#include "brindlax/pybind/python_entry.hpp"

namespace brindlax::pybind {

PythonThreadPool::PythonThreadPool(std::size_t count) : owner_(::getpid()), pool_(0) {
    try {
        start_threads(std::max<std::size_t>(count, 1));
    } catch (...) {
        // No work was posted, so no thread entered Python: neither the GIL nor the entry gate
        // is needed, and a caller that holds a fork-safe lock may make a pool.
        pool_.stop();
        join_threads();
        throw;
    }
}

void PythonThreadPool::start_threads(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            KeptPythonThreadState kept;
            pool_.attach();
        });
    }
}

bool PythonThreadPool::forked_away() const { return ::getpid() != owner_; }

bool PythonThreadPool::runs_this_thread() noexcept {
    return pool_.get_executor().running_in_this_thread();
}

void PythonThreadPool::stop_and_join() {
    if (forked_away()) return;
    pool_.stop();
    // Once Python exits, an ending thread leaves its state to the interpreter and takes no GIL.
    if (python_is_exiting() || !PyGILState_Check()) {
        join_threads();
        return;
    }
    GilReleasedForEngineCall no_gil;
    join_threads();
}

void PythonThreadPool::join_threads() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

std::shared_ptr<asio::thread_pool> python_worker_pool(std::size_t count) {
    std::shared_ptr<PythonThreadPool> owner(
        new PythonThreadPool(count), [](PythonThreadPool* pool) {
            if (pool->runs_this_thread()) {
                pool->pool().stop();  // joining would wait for this very thread
                return;
            }
            delete pool;
        });
    return std::shared_ptr<asio::thread_pool>(owner, &owner->pool());
}

}  // namespace brindlax::pybind
