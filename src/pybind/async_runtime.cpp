#include "brindlax/pybind/async_runtime.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <stdexcept>

#include "brindlax/pybind/python_entry.hpp"

namespace brindlax::pybind {
namespace {

namespace py = pybind11;

thread_local bool is_runtime_thread = false;

// Python's atexit runs before the interpreter is finalized. A handler still running when the
// thread is joined later, at the C++ exit, could find the interpreter gone while it holds
// Python objects; stopping here lets it finish first.
void stop_when_python_exits(AsyncRuntime& runtime) {
    py::module_::import("atexit").attr("register")(py::cpp_function([&runtime] {
        py::gil_scoped_release release;
        runtime.stop();
    }));
}

// Owns the runtime, and destroys it at exit only in the process that built it (see the header).
struct RuntimeOwner {
    AsyncRuntime* runtime = new AsyncRuntime;
    ~RuntimeOwner() {
        if (!runtime->forked_away()) delete runtime;
    }
};

}  // namespace

// The thread body catches nothing: every handler queued here catches what it can meet itself.
AsyncRuntime::AsyncRuntime()
    : owner_(::getpid()), work_(io_.get_executor()), thread_([this] {
          is_runtime_thread = true;
          KeptPythonThreadState kept;  // the thread is joined without the GIL (stop())
          io_.run();
      }) {}

AsyncRuntime::~AsyncRuntime() {
    stop();
    // io_ goes last: destroying it destroys every queued handler, suspended runs included.
}

bool AsyncRuntime::forked_away() const { return ::getpid() != owner_; }

void AsyncRuntime::stop() {
    if (forked_away()) return;  // nothing of the loop may be touched here
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

AsyncRuntime& async_runtime() {
    // Its destructor is registered for process exit only once construction has succeeded.
    static RuntimeOwner owner;
    AsyncRuntime& runtime = *owner.runtime;
    if (runtime.forked_away()) {
        throw std::runtime_error(
            "Awaitable runs cannot run in a process forked from one that had started them: the "
            "async runtime's thread does not survive a fork. Start awaitable runs only after "
            "forking, or use run() in the child.");
    }
    // Guarded by the GIL, not by a static's guard, which a thread would wait on holding the GIL.
    // A failed registration is tried again by the next call.
    static bool stops_with_python = false;
    if (!stops_with_python) {
        stop_when_python_exits(runtime);
        stops_with_python = true;
    }
    return runtime;
}

bool on_async_runtime_thread() noexcept { return is_runtime_thread; }

}  // namespace brindlax::pybind
