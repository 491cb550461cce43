// What a node sees of a run and what it hands back: the graph state, the node result, the
// cancel token, the run context and the node input.

#include "brindlax/graph/node.hpp"

#include <memory>
#include <optional>

#include "brindlax/cancel_token.hpp"
#include "brindlax/pybind/init.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "node_registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::CancelToken;
using graph::ChannelWriteList;
using graph::Command;
using graph::NodeResult;
using graph::SendList;

constexpr const char* kNodeResultDoc =
    "Full node return shape: writes + optional Command (routing override) + optional Sends "
    "(dynamic fan-out). Construct one explicitly when emitting Command/Send; for writes-only "
    "nodes, just return a list of ChannelWrite from run(input).";

constexpr const char* kCancelTokenDoc =
    "Cooperative cancel handle for an in-flight run. Callers may attach one to "
    "``RunConfig.cancel_token``; nodes read ``input.ctx.cancel_token`` and pass it as "
    "``request.cancel_token`` to a typed provider request or poll ``is_cancelled()`` for their own "
    "loops.";

// None gives no command; a Command (or a subclass) is copied; anything else raises pybind11's
// cast error, saying what was given.
std::optional<Command> command_from_python(const py::handle& command) {
    // The None test must come first. Without it, None would reach the Command cast and raise
    // instead of meaning no command.
    if (command.is_none()) return std::nullopt;
    return given_as<Command>(command, "command", "a Command or None");
}

NodeResult make_node_result(const ChannelWriteList& writes, const py::object& command,
                            const SendList& sends) {
    // writes and sends are taken by const reference and copied into the new NodeResult, so later
    // edits to the caller's lists do not reach it.
    return NodeResult{writes, command_from_python(command), sends};
}

void bind_node_result(py::module_& module) {
    // The third argument of each arg_v is only the text shown in the signature. Because
    // make_node_result copies the lists, appending to one result's writes or sends cannot change
    // the stored default.
    py::class_<NodeResult>(module, "NodeResult", kNodeResultDoc)
        .def("__repr__", repr_showing({"writes", "command", "sends"}))
        .def(py::init(&make_node_result),
             py::arg_v("writes", ChannelWriteList(), "ChannelWriteList()"),
             py::arg("command") = py::none(), py::arg_v("sends", SendList(), "SendList()"))
        .def_readwrite("writes", &NodeResult::writes)
        .def_property(
            "command",
            [](const NodeResult& result) -> py::object {
                // An empty optional reads as None. Otherwise py::cast copies the Command, so
                // changes to the returned object take effect only when it is assigned back.
                if (!result.command) return py::none();
                return py::cast(*result.command);
            },
            [](NodeResult& result, const py::object& command) {
                // The setter reuses the constructor's conversion, so assigning None clears the
                // command. A value that is not a Command raises before the assignment and leaves
                // the old command in place.
                result.command = command_from_python(command);
            })
        .def_readwrite("sends", &NodeResult::sends);
}

void bind_cancel_token(py::module_& module) {
    // A std::shared_ptr holder lets one token be referenced from a RunConfig and from the nodes of
    // that run at once. cancel() on any reference then sets the flag that all of them read.
    py::class_<CancelToken, std::shared_ptr<CancelToken>>(module, "CancelToken", kCancelTokenDoc)
        .def(py::init<>())
        .def("is_cancelled", &CancelToken::is_cancelled,
             "Lock-free polling read of the cancel flag.")
        .def("cancel", &CancelToken::cancel, "Request cancellation. Thread-safe, idempotent.");
}

}  // namespace

// Graph state, result and token are registered before the run context and node input, so bindings
// registered later can name them in their signatures.
void init_node(py::module_& module) {
    bind_graph_state(module);
    bind_node_result(module);
    bind_cancel_token(module);
    bind_run_context(module);
    bind_node_input(module);
    bind_node_factory(module);
}

}  // namespace brindlax::pybind
