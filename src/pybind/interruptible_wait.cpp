#include "brindlax/pybind/interruptible_wait.hpp"

#include <new>

namespace brindlax::pybind {
namespace {

constexpr std::chrono::milliseconds kSlice{50};

// The thread's innermost wait, while it waits: its watch, and what cancels its work.
struct Waiting {
    InterruptWatch* watch;
    const std::function<void()>* cancel;
};
thread_local Waiting innermost_wait{nullptr, nullptr};

class WaitingScope {
  public:
    WaitingScope(InterruptWatch* watch, const std::function<void()>* cancel) noexcept
        : outer_(innermost_wait) {
        innermost_wait = {watch, cancel};
    }
    ~WaitingScope() { innermost_wait = outer_; }
    WaitingScope(const WaitingScope&) = delete;
    WaitingScope& operator=(const WaitingScope&) = delete;

  private:
    Waiting outer_;
};

// The exception a signal handler raised since the last look, if one did. Takes the GIL for the
// look; once Python is exiting, no handler runs any more.
std::optional<py::error_already_set> raised_by_signal_handler() {
    PythonEntry entry(std::nothrow);
    if (!entry.entered() || PyErr_CheckSignals() == 0) return std::nullopt;
    return py::error_already_set();
}

}  // namespace

InterruptWatch::InterruptWatch() : gets_signals_(_PyOS_IsMainThread()) {}

// Looks between slices and, when the work asks (StopLook, brindlax/run_blocking.hpp), within
// one: before the engine starts a step on this thread after a long save.
void InterruptWatch::wait(const std::function<bool(std::chrono::milliseconds)>& wait_slice,
                          const std::function<void()>& cancel) {
    const WaitingScope waiting(this, &cancel);
    const StopLook look = [&] { look_for_signals(cancel); };
    const StopLookScope looking(&look);
    while (!wait_slice(kSlice)) look_for_signals(cancel);
}

void InterruptWatch::look_for_signals(const std::function<void()>& cancel) {
    if (!gets_signals_ || interrupt_) return;
    if (auto raised = raised_by_signal_handler()) interrupt(std::move(*raised), cancel);
}

void InterruptWatch::raise_if_interrupted() {
    if (interrupt_) throw std::move(*interrupt_);
}

void InterruptWatch::stop_from_python(const py::error_already_set& stop) {
    if (innermost_wait.watch) innermost_wait.watch->interrupt(stop, *innermost_wait.cancel);
}

void InterruptWatch::interrupt(py::error_already_set raised, const std::function<void()>& cancel) {
    if (interrupt_) return;
    interrupt_ = std::move(raised);
    cancel();
}

void wait_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_slice,
                        const std::function<void()>& cancel) {
    InterruptWatch watch;
    {
        GilReleasedForEngineCall no_gil;
        watch.wait(wait_slice, cancel);
    }
    watch.raise_if_interrupted();
}

}  // namespace brindlax::pybind
