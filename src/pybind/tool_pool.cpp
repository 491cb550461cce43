// The tool thread pool: its size from the environment, its threads and its teardown at exit.

#include "brindlax/pybind/tool_pool.hpp"

#include <pybind11/pybind11.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "brindlax/fork_safety.hpp"
#include "brindlax/pybind/python_thread_pool.hpp"

namespace brindlax::pybind {
namespace {

namespace py = pybind11;

constexpr std::size_t kDefaultToolThreads = 32;
constexpr long kMaxToolThreads = 1024;

}  // namespace

std::size_t tool_thread_count(const char* setting) {
    if (!setting) return kDefaultToolThreads;
    const long count = std::strtol(setting, nullptr, 10);
    return count >= 1 && count <= kMaxToolThreads ? static_cast<std::size_t>(count)
                                                  : kDefaultToolThreads;
}

namespace {

// The process-wide pool and what became of it. A forked child makes its own pool under the lock,
// which guards the two fields alone: neither making a pool nor reading the environment enters
// Python. Made at load (fork_safety.hpp).
struct ToolPool {
    ForkSafeMutex mutex;
    PythonThreadPool* threads = nullptr;  // lives until the process ends
    bool torn_down = false;
};

ToolPool& tool_pool() {
    static auto* pool = new ToolPool;
    return *pool;
}
[[maybe_unused]] const bool tool_pool_made = (tool_pool(), true);

// Python's atexit handlers run before the interpreter finalizes: the threads can still take the
// GIL to finish their calls. The pool of the process that made it (a forked child's copy of its
// parent's is neither stopped nor joined); joined without the lock, since its threads enter
// Python.
void tear_down_tool_pool() {
    ToolPool& pool = tool_pool();
    PythonThreadPool* threads = nullptr;
    {
        std::lock_guard lock(pool.mutex);
        pool.torn_down = true;
        threads = pool.threads;
    }
    if (threads) threads->stop_and_join();
}

}  // namespace

asio::thread_pool& tool_thread_pool() {
    ToolPool& pool = tool_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.torn_down) {
        throw std::runtime_error("The tool thread pool has shut down: the process is exiting");
    }
    if (pool.threads == nullptr) {
        pool.threads =
            new PythonThreadPool(tool_thread_count(std::getenv("BRINDLAX_TOOL_THREADS")));
    } else if (pool.threads->forked_away()) {
        pool.threads = new PythonThreadPool(pool.threads->count());  // the copy is left as it is
    }
    return pool.threads->pool();
}

void prepare_tool_pool() {
    py::module_::import("atexit").attr("register")(py::cpp_function(&tear_down_tool_pool));
}

}  // namespace brindlax::pybind
