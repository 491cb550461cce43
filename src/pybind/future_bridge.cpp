// The asyncio future bridge, and the graph unit's module functions _safe_set_future_result and
// _safe_set_future_exception, which complete a future on its loop's thread only while it is
// still pending.

#include "brindlax/pybind/future_bridge.hpp"

#include <stdexcept>
#include <utility>

#include "brindlax/pybind/exception_cause.hpp"
#include "brindlax/pybind/python_holder.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kSafeSetFutureResultDoc =
    "Internal: cancel-safe peer of Future.set_result. No-op when the future is already "
    "done/cancelled (raised InvalidStateError pre-fix).";
constexpr const char* kSafeSetFutureExceptionDoc =
    "Internal: cancel-safe peer of Future.set_exception. No-op when the future is already "
    "done/cancelled.";

bool truth(const py::object& value) {
    const int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

// Errors of done() and of the setters reach the caller: on the loop, its exception handler.
void safe_set_future_result(const py::object& future, const py::object& value) {
    if (!truth(future.attr("done")())) future.attr("set_result")(value);
}

void safe_set_future_exception(const py::object& future, const py::object& exception) {
    if (!truth(future.attr("done")())) future.attr("set_exception")(exception);
}

// asyncio refuses StopIteration as a future's exception, which would leave the future pending
// for good; like a coroutine's, it is handed over as the cause of a RuntimeError.
py::object exception_a_future_holds(py::object exception) {
    if (!py::isinstance(exception, py::handle(PyExc_StopIteration))) return exception;
    py::object error = py::handle(PyExc_RuntimeError)("run raised StopIteration");
    PyException_SetCause(error.ptr(), exception.release().ptr());  // steals the reference
    return error;
}

// Posts the run's outcome to an open loop, through the module's setters as they are now.
void post_outcome(const py::object& future, const py::object& loop, const std::exception_ptr& error,
                  graph::RunResult& result) {
    if (truth(loop.attr("is_closed")())) return;
    const py::module_ module = py::module_::import("brindlax_engine._brindlax");
    if (error) {
        py::object exception = exception_a_future_holds(exception_cause_to_python(error));
        loop.attr("call_soon_threadsafe")(module.attr("_safe_set_future_exception"), future,
                                          exception);
    } else {
        py::object value = py::cast(std::move(result));
        loop.attr("call_soon_threadsafe")(module.attr("_safe_set_future_result"), future, value);
    }
}

// Hands what went wrong while posting the outcome to the future instead, through this file's
// own setter, so a broken module lookup cannot strand the future too. A loop that refuses
// (it was closed meanwhile) gets nothing.
void post_handover_failure(const py::object& future, const py::object& loop,
                           const std::exception_ptr& failure) {
    try {
        py::object exception = exception_cause_to_python(failure);
        loop.attr("call_soon_threadsafe")(py::cpp_function(&safe_set_future_exception), future,
                                          exception);
    } catch (const py::error_already_set&) {
    } catch (const std::exception&) {
    }
}

}  // namespace

void complete_future_threadsafe(const std::shared_ptr<py::object>& future,
                                const std::shared_ptr<py::object>& loop,
                                const std::exception_ptr& error, graph::RunResult result) {
    PythonEntry entry(std::nothrow);
    if (!entry.entered()) return;  // Python is exiting: nobody is left to await the future
    try {
        post_outcome(*future, *loop, error, result);
    } catch (const py::error_already_set&) {
        post_handover_failure(*future, *loop, std::current_exception());
    } catch (const std::exception&) {
        post_handover_failure(*future, *loop, std::current_exception());
    }
}

py::cpp_function cancel_on_future_cancelled(std::shared_ptr<graph::CancelToken> token) {
    return py::cpp_function([token = std::move(token)](const py::object& future) {
        bool cancelled = false;
        try {
            cancelled = truth(future.attr("cancelled")());
        } catch (const py::error_already_set&) {
            return;  // cleared: the token is left alone
        }
        if (cancelled) token->cancel();
    });
}

graph::EventCallback hop_event_to_loop(std::shared_ptr<py::object> callback,
                                       std::shared_ptr<py::object> loop) {
    return
        [callback = std::move(callback), loop = std::move(loop)](const graph::GraphEvent& event) {
            PythonEntry entry(std::nothrow);
            if (!entry.entered()) return;  // Python is exiting: nobody is left to see it
            try {
                if (truth(loop->attr("is_closed")())) return;
                loop->attr("call_soon_threadsafe")(*callback, py::cast(event));  // a copy
            } catch (const py::error_already_set&) {
                // The loop refused the event (it was closed meanwhile): dropped, the run goes on.
            }
        };
}

void bind_future_setters(py::module_& module) {
    module
        .def("_safe_set_future_result", &safe_set_future_result, py::arg("future"),
             py::arg("value"), kSafeSetFutureResultDoc)
        .def("_safe_set_future_exception", &safe_set_future_exception, py::arg("future"),
             py::arg("exception"), kSafeSetFutureExceptionDoc);
}

}  // namespace brindlax::pybind
