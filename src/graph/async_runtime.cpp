#include "brindlax/pybind/async_runtime.hpp"

namespace brindlax::pybind {

// The thread body catches nothing: every handler queued here catches what it can meet itself.
AsyncRuntime::AsyncRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}

AsyncRuntime::~AsyncRuntime() {
    work_.reset();
    io_.stop();  // the thread's run returns after the handler it is executing
    if (thread_.joinable()) thread_.join();
    // io_ goes last: destroying it destroys every queued handler, suspended runs included.
}

AsyncRuntime& async_runtime() {
    // Its destructor is registered for process exit only once construction has succeeded.
    static AsyncRuntime runtime;
    return runtime;
}

}  // namespace brindlax::pybind
