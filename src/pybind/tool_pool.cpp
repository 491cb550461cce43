// The tool thread pool: its size from the environment, its threads and its teardown at exit.

#include "brindlax/pybind/tool_pool.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "brindlax/fork_safety.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_thread_pool.hpp"

namespace brindlax::pybind {
namespace {

namespace py = pybind11;

constexpr std::size_t kDefaultToolThreads = 32;
constexpr long kMaxToolThreads = 1024;

// The process-wide pool of PythonThreadPool threads, torn down when Python exits (its atexit
// handlers run before the interpreter finalizes), while the threads can still take the GIL to
// finish their calls. A process forked from the one that made the pool makes a pool of its own.
class ToolThreadPool {
  public:
    explicit ToolThreadPool(std::size_t count) : threads_(count) { register_teardown(); }
    ToolThreadPool(const ToolThreadPool&) = delete;
    ToolThreadPool& operator=(const ToolThreadPool&) = delete;

    bool forked_away() const { return threads_.forked_away(); }
    std::size_t count() const { return threads_.count(); }

    asio::thread_pool& pool() {
        if (torn_down_) {
            throw std::runtime_error("The tool thread pool has shut down: the process is exiting");
        }
        return threads_.pool();
    }

  private:
    void register_teardown() {
        PythonEntry entry("the tool thread pool");
        py::module_::import("atexit").attr("register")(py::cpp_function([this] {
            torn_down_ = true;
            threads_.stop_and_join();
        }));
    }

    PythonThreadPool threads_;
    std::atomic<bool> torn_down_ = false;
};

}  // namespace

std::size_t tool_thread_count(const char* setting) {
    if (!setting) return kDefaultToolThreads;
    const long count = std::strtol(setting, nullptr, 10);
    return count >= 1 && count <= kMaxToolThreads ? static_cast<std::size_t>(count)
                                                  : kDefaultToolThreads;
}

namespace {

// A forked child makes its own pool under it. Made at load (fork_safety.hpp).
ForkSafeMutex& tool_pool_mutex() {
    static auto* mutex = new ForkSafeMutex;
    return *mutex;
}
[[maybe_unused]] const bool tool_pool_mutex_made = (tool_pool_mutex(), true);

}  // namespace

asio::thread_pool& tool_thread_pool() {
    static ToolThreadPool* current = nullptr;  // lives until the process ends
    std::lock_guard lock(tool_pool_mutex());
    if (current == nullptr) {
        current = new ToolThreadPool(tool_thread_count(std::getenv("BRINDLAX_TOOL_THREADS")));
    } else if (current->forked_away()) {
        current = new ToolThreadPool(current->count());  // the copy is left as it is
    }
    return current->pool();
}

}  // namespace brindlax::pybind
