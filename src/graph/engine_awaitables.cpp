// The awaitable runs of GraphEngine: run_async, run_stream_async and resume_async.
//
// Each is an ordinary method that runs on the caller's thread with the GIL held and never
// blocks: it creates a future on the caller's running asyncio loop, asks the engine for the
// run's coroutine (which does not start it), spawns that coroutine on the async runtime and
// returns the future. The future bridge completes the future when the run ends. Cancelling the
// future of run_async or run_stream_async cancels the run's token.

#include <pybind11/pybind11.h>

#include <asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/pybind/async_runtime.hpp"
#include "brindlax/pybind/future_bridge.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/typed_objects.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::CancelToken;
using graph::EventCallback;
using graph::GraphEngine;
using graph::RunConfig;
using graph::RunResult;

constexpr const char* kRunAsyncDoc =
    "Awaitable peer of run(). Use under an asyncio loop:\n"
    "\n"
    "    import asyncio\n"
    "    async def go():\n"
    "        result = await engine.run_async(cfg)\n"
    "    asyncio.run(go())\n"
    "\n"
    "Multiple concurrent run_async() calls overlap on the binding's internal asio worker; "
    "combine with asyncio.gather to fan out across thread_ids.\n"
    "\n"
    "v0.3+: cancelling the returned Future (`fut.cancel()`, asyncio task cancel, web request "
    "disconnect) propagates through the engine super-step loop and into in-flight LLM HTTP "
    "requests via asio cancellation, so a cancelled run no longer burns LLM tokens until the "
    "upstream call finishes.";
constexpr const char* kRunStreamAsyncDoc =
    "Awaitable peer of run_stream(). The callback is invoked for each GraphEvent \u2014 events "
    "are hopped onto the asyncio loop, so the callback runs on the user's Python thread, not on "
    "the engine worker.\n"
    "\n"
    "v0.3+: cancelling the returned Future propagates into in-flight LLM HTTP requests via asio "
    "cancellation, so a cancelled stream stops billable token generation.";
constexpr const char* kResumeAsyncDoc =
    "Awaitable peer of resume(). Restart an interrupted run from the most recent checkpoint, "
    "optionally injecting a value (typically the human's response in HITL flows). "
    "``request_id`` names the request as resume()'s does.";

// The caller's running loop and a new future of it. Outside a running loop, asyncio's own
// RuntimeError is the cause of one that tells how to call `method` (asyncio.run(engine.run_async(
// config)) calls it before any loop runs). A loop running on the runtime thread is refused: the
// caller blocks that thread until its loop stops, so the new run could never start there.
struct LoopFuture {
    std::shared_ptr<py::object> loop;
    std::shared_ptr<py::object> future;
};

py::object running_loop(const char* method, const char* arguments) {
    try {
        return py::module_::import("asyncio").attr("get_running_loop")();
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_RuntimeError)) throw;
        const std::string message =
            std::string(method) +
            " needs a running event loop: call it inside a coroutine and await it (for example "
            "asyncio.run(main()) where main awaits engine." +
            method + "(" + arguments + "))";
        py::raise_from(error, PyExc_RuntimeError, message.c_str());
        throw py::error_already_set();
    }
}

LoopFuture future_on_running_loop(const char* method, const char* arguments) {
    py::object loop = running_loop(method, arguments);
    if (on_async_runtime_thread()) {
        throw std::runtime_error(
            "An awaitable run cannot be started on the async runtime thread, which is running "
            "this code (a node of an awaitable run on an engine without a worker pool, or a "
            "store or callback of such a run): it would wait forever for the thread it blocks. "
            "Call run() here instead, or give the outer engine a worker pool "
            "(set_worker_count).");
    }
    py::object future = loop.attr("create_future")();
    return {hold_py(std::move(loop)), hold_py(std::move(future))};
}

// The completion handler of one spawned run. Until the run has ended it keeps alive the engine,
// the engine's Python object (and with it the Python objects the engine relies on) and the
// inputs the run's coroutine reads; then it hands the outcome to the future.
struct RunCompletion {
    std::shared_ptr<GraphEngine> engine;
    std::shared_ptr<py::object> engine_object;
    std::shared_ptr<const void> inputs;
    std::shared_ptr<py::object> future;
    std::shared_ptr<py::object> loop;

    void operator()(const std::exception_ptr& error, RunResult result) const {
        complete_future_threadsafe(future, loop, error, std::move(result));
    }
};

void spawn(asio::awaitable<RunResult> run, RunCompletion completion) {
    asio::co_spawn(async_runtime().executor(), std::move(run), std::move(completion));
}

// A copy of `config` that has a cancel token (a new one when it had none) which cancelling the
// future cancels. The caller's RunConfig is left as it was.
std::shared_ptr<RunConfig> cancellable_config(const RunConfig& config, const LoopFuture& target) {
    auto shared = std::make_shared<RunConfig>(config);
    if (!shared->cancel_token) shared->cancel_token = std::make_shared<CancelToken>();
    // Before the run is spawned, so a cancellation at any later moment reaches the token.
    target.future->attr("add_done_callback")(cancel_on_future_cancelled(shared->cancel_token));
    return shared;
}

FutureOf<RunResult> run_async(const py::object& self, const RunConfig& config) {
    PythonCallerContext caller;  // the run starts elsewhere, in the caller's context
    auto engine = given_as<std::shared_ptr<GraphEngine>>(self, "self", "a GraphEngine");
    LoopFuture target = future_on_running_loop("run_async", "config");
    std::shared_ptr<RunConfig> run_config = cancellable_config(config, target);
    asio::awaitable<RunResult> run = engine->run_async(*run_config);
    spawn(std::move(run), {engine, hold_py(self), run_config, target.future, target.loop});
    return FutureOf<RunResult>(*target.future);
}

FutureOf<RunResult> run_stream_async(const py::object& self, const RunConfig& config,
                                     py::function callback) {
    PythonCallerContext caller;  // the run starts elsewhere, in the caller's context
    auto engine = given_as<std::shared_ptr<GraphEngine>>(self, "self", "a GraphEngine");
    LoopFuture target = future_on_running_loop("run_stream_async", "config, callback");
    std::shared_ptr<RunConfig> run_config = cancellable_config(config, target);
    EventCallback on_event = hop_event_to_loop(hold_py(std::move(callback)), target.loop);
    asio::awaitable<RunResult> run = engine->run_stream_async(*run_config, std::move(on_event));
    spawn(std::move(run), {engine, hold_py(self), run_config, target.future, target.loop});
    return FutureOf<RunResult>(*target.future);
}

// What the engine's resume coroutine reads by reference until it has finished.
struct ResumeInputs {
    std::string thread_id;
    json resume_value;
    EventCallback on_event;  // empty: a resumed awaitable run reports no events
};

// No token and no done-callback: cancelling the future does not reach the resumed run.
FutureOf<RunResult> resume_async(const py::object& self, std::string thread_id,
                                 const py::object& resume_value, std::string request_id) {
    PythonCallerContext caller;  // the run starts elsewhere, in the caller's context
    auto engine = given_as<std::shared_ptr<GraphEngine>>(self, "self", "a GraphEngine");
    LoopFuture target = future_on_running_loop("resume_async", "thread_id");
    auto inputs = std::make_shared<const ResumeInputs>(
        ResumeInputs{std::move(thread_id), python_to_json(resume_value), EventCallback{}});
    asio::awaitable<RunResult> run = engine->resume_async(
        inputs->thread_id, inputs->resume_value, inputs->on_event, nullptr, std::move(request_id));
    spawn(std::move(run), {engine, hold_py(self), inputs, target.future, target.loop});
    return FutureOf<RunResult>(*target.future);
}

}  // namespace

void def_awaitable_runs(GraphEngineClass& cls) {
    cls.def("run_async", &run_async, py::arg("config"), kRunAsyncDoc)
        .def("run_stream_async", &run_stream_async, py::arg("config"), py::arg("callback"),
             kRunStreamAsyncDoc)
        .def("resume_async", &resume_async, py::arg("thread_id"),
             py::arg("resume_value") = py::none(), py::kw_only(), py::arg("request_id") = "",
             kResumeAsyncDoc);
}

}  // namespace brindlax::pybind
