// The refusals of a new turn on a thread whose conversation leaves tool calls unanswered: a class
// for each way to go on, so that a handler branches on the class, not on words of the text. Both
// are ValueErrors, as the refusal was before it had classes of its own.

#include "brindlax/graph/errors.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

constexpr const char* kUnansweredToolCallsDoc =
    "A new turn was refused before it wrote anything: the thread's conversation has a model turn "
    "whose tool calls have no results, and resuming the thread cannot answer them. Answer each "
    "call with a tool message right after its turn (update_state with a ChannelWrite of mode "
    "OVERWRITE), then send the message again.";
constexpr const char* kToolStepPendingDoc =
    "A new turn was refused before it wrote anything: the thread ends with a model turn whose "
    "tool calls have no results, and its pending tool step answers them. Resume the thread with "
    "no value first (with the tool gate's answer when it asks for one), then send the message "
    "again.";

}  // namespace

void bind_turn_refusals(py::module_& module) {
    py::register_exception<graph::UnansweredToolCallsError>(module, "UnansweredToolCallsError",
                                                            PyExc_ValueError)
        .attr("__doc__") = kUnansweredToolCallsDoc;
    // Tried before its base's: a later registration comes first.
    const py::object unanswered = module.attr("UnansweredToolCallsError");
    py::register_exception<graph::ToolStepPendingError>(module, "ToolStepPendingError", unanswered)
        .attr("__doc__") = kToolStepPendingDoc;
}

}  // namespace brindlax::pybind
