// The tool thread pool: its size from the environment, its threads and its teardown at exit.

#include "brindlax/pybind/tool_pool.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "brindlax/pybind/python_entry.hpp"

namespace brindlax::pybind {
namespace {

namespace py = pybind11;

constexpr std::size_t kDefaultToolThreads = 32;
constexpr long kMaxToolThreads = 1024;

// The asio pool runs on threads of our own (attach()), so that a thread that cannot be started
// leaves no thread behind: asio's own constructor would wait for the started ones forever.
// A process forked from the one that made the pool has none of its threads: there the pool is
// never stopped or joined (joining would wait forever), and the child makes a pool of its own.
class ToolThreadPool {
  public:
    explicit ToolThreadPool(std::size_t count) : owner_(::getpid()), count_(count), pool_(0) {
        try {
            threads_.reserve(count);
            for (std::size_t i = 0; i < count; ++i)
                threads_.emplace_back([this] { pool_.attach(); });
            register_teardown();
        } catch (...) {
            stop_and_join();
            throw;
        }
    }
    ToolThreadPool(const ToolThreadPool&) = delete;
    ToolThreadPool& operator=(const ToolThreadPool&) = delete;
    ~ToolThreadPool() { stop_and_join(); }

    bool forked_away() const { return ::getpid() != owner_; }
    std::size_t count() const { return count_; }

    asio::thread_pool& pool() {
        if (torn_down_) {
            throw std::runtime_error("The tool thread pool has shut down: the process is exiting");
        }
        return pool_;
    }

  private:
    // Discards the work that has not started and waits for the calls in progress.
    void stop_and_join() {
        if (forked_away()) return;
        torn_down_ = true;
        pool_.stop();
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // Python's atexit runs before the interpreter finalizes, while pool threads can still take
    // the GIL to finish their calls; the GIL is released while they are joined.
    void register_teardown() {
        PythonEntry entry("the tool thread pool");
        py::module_::import("atexit").attr("register")(py::cpp_function([this] {
            py::gil_scoped_release no_gil;
            stop_and_join();
        }));
    }

    const pid_t owner_;  // the process whose threads run the pool
    const std::size_t count_;
    asio::thread_pool pool_;
    std::vector<std::thread> threads_;
    std::atomic<bool> torn_down_ = false;
};

}  // namespace

std::size_t tool_thread_count(const char* setting) {
    if (!setting) return kDefaultToolThreads;
    const long count = std::strtol(setting, nullptr, 10);
    return count >= 1 && count <= kMaxToolThreads ? static_cast<std::size_t>(count)
                                                  : kDefaultToolThreads;
}

asio::thread_pool& tool_thread_pool() {
    static std::mutex mutex;
    static ToolThreadPool* current = nullptr;  // lives until the process ends
    std::lock_guard lock(mutex);
    if (current == nullptr) {
        current = new ToolThreadPool(tool_thread_count(std::getenv("BRINDLAX_TOOL_THREADS")));
    } else if (current->forked_away()) {
        current = new ToolThreadPool(current->count());  // the copy is left as it is
    }
    return current->pool();
}

}  // namespace brindlax::pybind
