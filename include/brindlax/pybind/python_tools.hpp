#pragma once

// How tools given from Python become engine tools.
//
// A native `Tool` (an MCP tool, say) becomes a SharedToolRef: it shares the engine tool with the
// Python object and is a contextual tool that refuses to run, or to report its result, once
// the run is cancelled. Any other object is a tool written in Python and becomes a PyToolOwner,
// which calls its methods by name under the GIL:
//
//   get_definition() -> ChatTool
//   execute(args)    -> str, bytes or bytearray   (args: the call's JSON arguments, a dict)
//   get_name()       -> str, bytes or bytearray
//
// A Python tool runs inline on the engine thread that awaits it, unless it is an instance of
// brindlax_engine.AsyncTool (decided once, when it is wrapped): then it runs on the tool thread
// pool (tool_pool.hpp) while the engine thread is free. Either way a call from a run runs in a
// copy of the contextvars of the run's caller, as the run's nodes do. Cancelling the awaiting
// operation (the run's cancellation) ends the wait with operation_aborted: a call not started on
// the pool then never starts, and one running finishes there with its result dropped.

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "brindlax/graph/node_context.hpp"
#include "brindlax/tool.hpp"

namespace brindlax::pybind {

namespace py = pybind11;

// One engine tool per element of `tools` (None gives none), in order, never a null one. A
// non-iterable raises Python's TypeError; a Python error from iterating or from the instance
// test propagates, and the tools made so far are dropped. Call with the GIL held.
std::vector<std::unique_ptr<Tool>> wrap_python_tools(py::handle tools);

// A copy of the NodeContext `ctx` whose tools are the context's `_pytools` when it has them:
// what a graph's nodes are made with. None, or another type, fails the cast with TypeError.
// Call with the GIL held.
graph::NodeContext node_context_from_python(const py::object& ctx);

}  // namespace brindlax::pybind
