#include "brindlax/pybind/python_thread_pool.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <asio/detail/scheduler.hpp>

#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/spin_wait.hpp"

namespace brindlax::pybind {

PythonThreadPool::PythonThreadPool(std::size_t count, std::chrono::microseconds linger)
    : owner_(::getpid()), linger_(linger), pool_(0) {
    try {
        start_threads(std::max<std::size_t>(count, 1));
    } catch (...) {
        stop_and_join();
        throw;
    }
}

void PythonThreadPool::start_threads(std::size_t count) {
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        threads_.emplace_back([this] {
            KeptPythonThreadState kept;
            serve();
        });
    }
}

void PythonThreadPool::serve() {
    if (linger_ == std::chrono::microseconds::zero()) {
        pool_.attach();
        return;
    }
    // The pool runs handlers only until it stops; its scheduler also runs one at a time.
    auto& scheduler = asio::use_service<asio::detail::scheduler>(pool_);
    asio::error_code error;
    const auto ran_one_or_stopped = [&] {
        return scheduler.poll_one(error) != 0 || scheduler.stopped();
    };
    while (!scheduler.stopped()) {
        if (!spin_until(ran_one_or_stopped, linger_)) scheduler.run_one(error);
    }
}

bool PythonThreadPool::forked_away() const { return ::getpid() != owner_; }

bool PythonThreadPool::runs_this_thread() noexcept {
    return pool_.get_executor().running_in_this_thread();
}

void PythonThreadPool::stop_and_join() {
    if (forked_away()) return;
    pool_.stop();
    auto join_all = [this] {
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    };
    // Once Python exits, an ending thread leaves its state to the interpreter and takes no GIL.
    if (python_is_exiting() || !PyGILState_Check()) {
        join_all();
        return;
    }
    GilReleasedForEngineCall no_gil;
    join_all();
}

std::shared_ptr<asio::thread_pool> python_worker_pool(std::size_t count,
                                                      std::chrono::microseconds linger) {
    std::shared_ptr<PythonThreadPool> owner(
        new PythonThreadPool(count, linger), [](PythonThreadPool* pool) {
            if (pool->runs_this_thread()) {
                pool->pool().stop();  // joining would wait for this very thread
                return;
            }
            delete pool;
        });
    return std::shared_ptr<asio::thread_pool>(owner, &owner->pool());
}

}  // namespace brindlax::pybind
