#pragma once

// The hand-overs between the threads that run engine work and the caller's asyncio loop.
//
// An awaitable run returns a future of the caller's loop; the run finishes on the async runtime
// thread (async_runtime.hpp) and emits its events on engine threads. Everything crosses to the
// loop through loop.call_soon_threadsafe, one first-in, first-out queue, so a streamed run's
// events reach the loop before its result. Whether a future is completed is decided on the
// loop's thread: a future already done or cancelled by then is left as it is.

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

#include "brindlax/cancel_token.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/run_result.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// Completes `future` on `loop` with `result`, or, when `error` is not null, with the Python
// exception the module raises for it (a node's own exception, for a node error). Takes the
// GIL itself; call it without. A closed loop gets nothing, and its future stays pending. A
// failure while handing over becomes the future's exception instead, so the future of an open
// loop never stays pending. Never throws.
void complete_future_threadsafe(const std::shared_ptr<py::object>& future,
                                const std::shared_ptr<py::object>& loop,
                                const std::exception_ptr& error, graph::RunResult result);

// The done-callback, "({object}) -> None", through which cancelling an awaitable run's future
// cancels the run's token. A future that completes otherwise leaves the token alone.
py::cpp_function cancel_on_future_cancelled(std::shared_ptr<graph::CancelToken> token);

// The engine's event callback of a streamed awaitable run: each event is copied into a new
// GraphEvent and handed to `callback` on the loop's thread, as an ordinary loop callback (what
// it raises goes to the loop's exception handler). Events of a closed loop are dropped; the
// emitting engine thread goes on in any case.
graph::EventCallback hop_event_to_loop(std::shared_ptr<py::object> callback,
                                       std::shared_ptr<py::object> loop);

// The module functions the bridge posts to a loop, _safe_set_future_result and
// _safe_set_future_exception, registered by init_graph.
void bind_future_setters(py::module_& module);

}  // namespace brindlax::pybind
