// The synchronous runs of GraphEngine. Each converts its arguments with the GIL held, releases
// the GIL for the engine call alone (Python nodes, reducers, conditions and stores take it
// themselves, on whichever engine thread calls them), and takes it again, also when the
// engine throws, before the result or the exception is converted.

#include <pybind11/pybind11.h>

#include <utility>

#include "brindlax/graph/graph_engine.hpp"
#include "registrations.hpp"
#include "run_metadata.hpp"

namespace brindlax::pybind {
namespace {

using graph::GraphEngine;
using graph::RunConfig;
using graph::RunResult;

constexpr const char* kRunDoc = "Run the graph synchronously to completion (or interrupt).";

// The engine reads `config` in place while the GIL is released.
RunResult run(GraphEngine& engine, const RunConfig& config, const py::object& metadata) {
    if (metadata.is_none()) {
        py::gil_scoped_release release;
        return engine.run(config);
    }
    graph::RunMetadata converted = run_metadata_from_python(metadata);
    py::gil_scoped_release release;
    return engine.run(config, std::move(converted));
}

}  // namespace

void def_run(GraphEngineClass& cls) {
    cls.def("run", &run, py::arg("config"), py::arg("metadata") = py::none(), kRunDoc);
}

}  // namespace brindlax::pybind
