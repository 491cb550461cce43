// The synchronous runs of GraphEngine. Each converts its arguments with the GIL held, releases
// the GIL for the engine call alone (Python nodes, reducers, conditions and stores take it
// themselves, on whichever engine thread calls them), and takes it again, also when the
// engine throws, before the result or the exception is converted. Ctrl-C cancels the run's
// token, as RunConfig.cancel_token.cancel() would, and raises KeyboardInterrupt once the run has
// stopped (brindlax/pybind/interruptible_wait.hpp).

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/pybind/interruptible_wait.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_entry.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "registrations.hpp"
#include "run_metadata.hpp"

namespace brindlax::pybind {
namespace {

using graph::EventCallback;
using graph::GraphEngine;
using graph::GraphEvent;
using graph::RunConfig;
using graph::RunMetadata;
using graph::RunResult;

constexpr const char* kRunDoc = "Run the graph synchronously to completion (or interrupt).";
constexpr const char* kRunStreamDoc =
    "Run the graph and invoke `callback(GraphEvent)` for every event admitted by "
    "config.stream_mode. Exceptions raised from the Python callback are printed to stderr and "
    "swallowed; they do not abort the run.";
constexpr const char* kResumeDoc =
    "Continue an interrupted run, synchronously.\n"
    "\n"
    "``resume_value`` is the human's answer. The resumed node reads it from "
    "``input.ctx.resume_value``; graphs with a ``messages`` channel also receive it as a user "
    "turn there.\n"
    "\n"
    "``request_id`` names the request this resume answers, as ``RunConfig.request_id`` names a "
    "run's: sent again, a resume that already answered goes on with its turn and answers "
    "nothing again (docs/services.md).";
constexpr const char* kResumeFromDoc =
    "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.";

// The run gets a copy of `config` (the engine would make one), with a token of its own when the
// caller gave none.
RunResult run(GraphEngine& engine, RunConfig config, const py::object& metadata) {
    const auto token = with_cancel_token(config);
    PythonCallerContext caller;
    if (metadata.is_none())
        return run_interruptibly(engine.run_async(std::move(config)), cancelling(token));
    RunMetadata converted = run_metadata_from_python(metadata);
    return run_interruptibly(engine.run_async(std::move(config), std::move(converted)),
                             cancelling(token));
}

// Shows a stream callback's error the way the interpreter shows an uncaught one, and clears
// it. PyErr_Print would end the process for SystemExit, which a callback must not do.
void print_callback_error(py::error_already_set& error) {
    if (error.matches(PyExc_SystemExit)) {
        PyErr_DisplayException(error.value().ptr());
        return;
    }
    error.restore();
    PyErr_Print();
}

// Hands each event to the callback under the GIL, from whichever engine thread emits it. The
// callback's errors are printed and swallowed: the run goes on.
EventCallback stream_to(std::shared_ptr<py::object> callback) {
    return [callback = std::move(callback)](const GraphEvent& event) {
        PythonEntry entry("a stream callback");
        try {
            (*callback)(py::cast(event));  // a copy, owned by its Python object
        } catch (py::error_already_set& error) {
            print_callback_error(error);
        }
    };
}

RunResult run_stream(GraphEngine& engine, RunConfig config, py::function callback) {
    EventCallback on_event = stream_to(hold_py(std::move(callback)));
    const auto token = with_cancel_token(config);
    PythonCallerContext caller;
    return run_interruptibly(engine.run_stream_async(std::move(config), std::move(on_event)),
                             cancelling(token));
}

// None is the engine's null without a conversion.
json resume_json(const py::object& resume_value) {
    return resume_value.is_none() ? json() : python_to_json(resume_value);
}

RunResult resume(GraphEngine& engine, const std::string& thread_id, const py::object& resume_value,
                 const std::string& request_id) {
    const json value = resume_json(resume_value);
    const EventCallback no_events;
    PythonCallerContext caller;
    return run_interruptibly_with_token([&](std::shared_ptr<graph::CancelToken> token) {
        return engine.resume_async(thread_id, value, no_events, std::move(token), request_id);
    });
}

RunResult resume_from(GraphEngine& engine, const RunConfig& config, std::string checkpoint_id,
                      const py::object& resume_value, const py::object& metadata) {
    RunConfig own_config = config;  // the engine gets its own copy
    const auto token = with_cancel_token(own_config);
    json value = resume_json(resume_value);
    RunMetadata converted = metadata.is_none() ? RunMetadata{} : run_metadata_from_python(metadata);
    PythonCallerContext caller;
    return run_interruptibly(
        engine.resume_from_async(std::move(own_config), std::move(checkpoint_id), std::move(value),
                                 std::move(converted)),
        cancelling(token));
}

}  // namespace

void def_run(GraphEngineClass& cls) {
    cls.def("run", &run, py::arg("config"), py::arg("metadata") = py::none(), kRunDoc);
}

void def_resumes_and_stream(GraphEngineClass& cls) {
    cls.def("resume", &resume, py::arg("thread_id"), py::arg("resume_value") = py::none(),
            py::kw_only(), py::arg("request_id") = "", kResumeDoc)
        .def("resume_from", &resume_from, py::arg("config"), py::arg("checkpoint_id"),
             py::arg("resume_value") = py::none(), py::arg("metadata") = py::none(), kResumeFromDoc)
        .def("run_stream", &run_stream, py::arg("config"), py::arg("callback"), kRunStreamDoc);
}

}  // namespace brindlax::pybind
