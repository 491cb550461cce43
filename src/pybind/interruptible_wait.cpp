#include "brindlax/pybind/interruptible_wait.hpp"

#include <new>

namespace brindlax::pybind {
namespace {

constexpr std::chrono::milliseconds kSlice{50};

// The watch of the thread's innermost wait, while it waits.
thread_local InterruptWatch* waiting_watch = nullptr;

class WaitingWatch {
  public:
    explicit WaitingWatch(InterruptWatch* watch) noexcept : outer_(waiting_watch) {
        waiting_watch = watch;
    }
    ~WaitingWatch() { waiting_watch = outer_; }
    WaitingWatch(const WaitingWatch&) = delete;
    WaitingWatch& operator=(const WaitingWatch&) = delete;

  private:
    InterruptWatch* outer_;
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

void InterruptWatch::wait(const std::function<bool(std::chrono::milliseconds)>& wait_slice,
                          const std::function<void()>& cancel) {
    const WaitingWatch waiting(this);
    bool cancelled = false;
    while (!wait_slice(kSlice)) {
        if (!interrupt_ && gets_signals_) interrupt_ = raised_by_signal_handler();
        if (interrupt_ && !cancelled) {
            cancel();
            cancelled = true;
        }
    }
}

void InterruptWatch::raise_if_interrupted() {
    if (interrupt_) throw std::move(*interrupt_);
}

void InterruptWatch::stop_from_python(const py::error_already_set& stop) {
    if (waiting_watch && !waiting_watch->interrupt_) waiting_watch->interrupt_ = stop;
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
