#include "brindlax/pybind/async_runtime.hpp"

#include <pybind11/pybind11.h>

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

}  // namespace

// The thread body catches nothing: every handler queued here catches what it can meet itself.
AsyncRuntime::AsyncRuntime()
    : work_(io_.get_executor()), thread_([this] {
          is_runtime_thread = true;
          io_.run();
      }) {}

AsyncRuntime::~AsyncRuntime() {
    stop();
    // io_ goes last: destroying it destroys every queued handler, suspended runs included.
}

void AsyncRuntime::stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
}

AsyncRuntime& async_runtime() {
    // Its destructor is registered for process exit only once construction has succeeded.
    static AsyncRuntime runtime;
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
