#pragma once

// Blocking calls that Ctrl-C stops.
//
// A Python thread that waits on engine work (a run, a governed turn, a program run, a remote
// call) waits with the GIL released, in slices of 50 ms. Between slices the main thread, the one
// Python hands signals to, takes the GIL and lets Python run the handlers of the signals that
// arrived (PyErr_CheckSignals). When a handler raises, as Ctrl-C's does with KeyboardInterrupt,
// the work is cancelled the way its own cancel path does it (a run's token), the wait goes on
// until the work has settled, so what it records (a checkpoint, a dispatch receipt) is left as
// that cancel leaves it, and then the handler's exception is raised in place of what the work
// returned or threw:
//
//     RunResult run(GraphEngine& engine, RunConfig config) {
//         const auto token = with_cancel_token(config);
//         return run_interruptibly(engine.run_async(std::move(config)), cancelling(token));
//     }
//
// The work may also run long on the waiting thread itself, without Python (a large checkpoint
// saved): before the engine starts a step there, it has the watch look at once (StopLook,
// brindlax/run_blocking.hpp), so a signal that came meanwhile stops the run before that step, as
// its token would.
//
// Other threads wait the same way without looking at signals: Python never hands them any.
//
// The work may run Python code on the waiting thread itself, in a slice (a node of an engine
// without a worker pool, a tool that runs inline, a program's node): a signal's handler then
// raises inside that code. What leaves it and is not an Exception (PythonStop, python_entry.hpp)
// is the wait's interrupt just the same, and so is a KeyboardInterrupt or SystemExit that such
// code raises by itself: the work is cancelled at once, from inside the slice and with the GIL
// held (the cancel only posts), and the wait raises it once the work is over.

#include <pybind11/pybind11.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "brindlax/cancel_token.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/run_blocking.hpp"

namespace brindlax::pybind {

// One blocking call's look-out for Ctrl-C. Made on the calling thread with the GIL held.
class InterruptWatch {
  public:
    InterruptWatch();

    // Without the GIL: waits until `wait_slice(limit)`, which waits at most `limit`, says the
    // work is over, looking for signals between slices. The first interrupt calls `cancel`,
    // which asks the work to stop and must not block.
    void wait(const std::function<bool(std::chrono::milliseconds)>& wait_slice,
              const std::function<void()>& cancel);
    // With the GIL: raises what the interrupt raised, if one came.
    void raise_if_interrupted();

    // With the GIL: `stop` left Python code that the calling thread ran for the work it waits
    // on. The innermost watch waiting on this thread, if any, takes it as an interrupt.
    static void stop_from_python(const py::error_already_set& stop);

  private:
    // Runs the handlers of the signals that arrived, if this thread gets signals and no
    // interrupt came yet; what one raises is the interrupt.
    void look_for_signals(const std::function<void()>& cancel);
    // The first interrupt is kept and cancels the work; later ones change nothing.
    void interrupt(py::error_already_set raised, const std::function<void()>& cancel);

    bool gets_signals_;  // only the main thread runs signal handlers
    std::optional<py::error_already_set> interrupt_;
};

// The token that stops the work `holder` describes (a RunConfig, a ProviderRequest): its own,
// or a new one put there when it has none.
template <class Holder>
std::shared_ptr<graph::CancelToken> with_cancel_token(Holder& holder) {
    if (!holder.cancel_token) holder.cancel_token = std::make_shared<graph::CancelToken>();
    return holder.cancel_token;
}

// A cancel for the waits below that cancels `token`.
inline std::function<void()> cancelling(std::shared_ptr<graph::CancelToken> token) {
    return [token = std::move(token)] { token->cancel(); };
}

// Waits as InterruptWatch::wait says, with the GIL released for the wait, and raises the
// interrupt, if one came, once the work is over. Call with the GIL held.
void wait_interruptibly(const std::function<bool(std::chrono::milliseconds)>& wait_slice,
                        const std::function<void()>& cancel);

// Runs `work` to its end on the calling thread, as run_blocking does, so that what it calls
// inline (a Python node of an engine without a worker pool) runs there as before, and returns
// its result or throws its exception; an interrupt cancels it, as above.
template <class T>
T run_interruptibly(asio::awaitable<T> work, const std::function<void()>& cancel) {
    BlockingRun<T> run(std::move(work));
    wait_interruptibly([&](std::chrono::milliseconds limit) { return run.run_for(limit); }, cancel);
    return run.finish();
}

// As run_interruptibly, for work that takes the token that stops it: `make_work(token)` makes
// the awaitable, with a new token that an interrupt cancels.
template <class MakeWork>
auto run_interruptibly_with_token(MakeWork&& make_work) {
    auto token = std::make_shared<graph::CancelToken>();
    return run_interruptibly(std::forward<MakeWork>(make_work)(token), cancelling(token));
}

// Makes the blocking engine call `call()` with the GIL released, its waits in run_blocking
// (brindlax/run_blocking.hpp) watched as above, and returns what it returned or throws what it
// threw; after an interrupt, which calls `cancel`, it raises the interrupt once the call is
// over. For engine calls that have no awaitable form.
template <class Call>
std::invoke_result_t<Call&> call_interruptibly(Call&& call, const std::function<void()>& cancel) {
    InterruptWatch watch;
    const BlockingWaiter waiter =
        [&](const std::function<bool(std::chrono::milliseconds)>& run_slice) {
            watch.wait(run_slice, cancel);
        };
    std::optional<std::invoke_result_t<Call&>> result;
    std::exception_ptr error;  // dropped with the GIL held
    {
        GilReleasedForEngineCall no_gil;
        const BlockingWaiterScope scope(&waiter);
        try {
            result.emplace(call());
        } catch (...) {
            error = std::current_exception();
        }
    }
    watch.raise_if_interrupted();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

}  // namespace brindlax::pybind
