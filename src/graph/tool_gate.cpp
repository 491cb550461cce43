// The tool gate: a Python callable installed on an engine that allows, denies or interrupts every
// tool call of its runs. ToolGateContext and ToolDecision are the records it is called with and
// answers with; the engine calls it through python_tool_gate, from whichever thread runs the
// tool dispatch, under the GIL.

#include "brindlax/tool_gate.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"
#include "brindlax/pybind/value_repr.hpp"
#include "registrations.hpp"

namespace brindlax::pybind {
namespace {

using graph::GraphEngine;

constexpr const char* kToolGateContextDoc = "What a tool gate is told about the run it is gating.";
constexpr const char* kResumeValueDoc =
    "The human's answer from engine.resume(). None until someone has actually answered \u2014 "
    "which is how a gate tells \"nobody has been asked yet\" from \"the answer was no\", and "
    "therefore how it avoids interrupting forever.";
constexpr const char* kToolDecisionDoc =
    "A gate's verdict on one tool call: Allow (optionally with rewritten arguments), Deny (the "
    "model is told why), or Interrupt (pause and ask a human).";
constexpr const char* kAllowDoc =
    "Run the tool. Pass a dict to rewrite its arguments \u2014 that is how ambient values "
    "(tenant, thread, credentials) get injected without every tool having to know about them.";
constexpr const char* kDenyDoc =
    "Do not run the tool. The reason goes back to the model as the tool's result, so it can react "
    "instead of asking for the same tool again next turn.";
constexpr const char* kInterruptDoc =
    "Do not run the tool, and pause the whole run for a human. The payload surfaces at "
    "RunResult.interrupt_value[\"value\"] to render a prompt from; answer with "
    "engine.resume(thread_id, ...), which the gate reads back on ToolGateContext.resume_value.";
constexpr const char* kSetToolGateDoc =
    "Intercept every tool call before it runs, with a Python callable that allows, denies or "
    "interrupts it.\n"
    "\n"
    "``gate(call, gctx) -> ToolDecision`` is consulted for every call in a batch BEFORE any tool "
    "runs, so an Interrupt has no side effects to undo and the resumed node cannot double-apply "
    "a sibling's effects.\n"
    "\n"
    "It lives on the engine rather than RunConfig on purpose: ``resume()`` builds its own "
    "RunConfig, so a per-run gate would vanish the moment a human answered the very prompt it "
    "raised, and the dangerous tool would run unchecked. Set it once; it holds for every run and "
    "resume.\n"
    "\n"
    "Pass None to remove it.";

// None gives no JSON value at all, anything else its conversion.
std::optional<json> optional_json(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return python_to_json(value);
}

// One consultation of the Python gate. It never suspends: the engine thread that awaits it runs
// the Python call to its end, holding the GIL only meanwhile. Every failure (the gate raises, is
// not callable, returns no ToolDecision) reaches the awaiting dispatch as an exception.
asio::awaitable<ToolDecision> consult_python_gate(std::shared_ptr<py::object> gate, ToolCall call,
                                                  ToolGateContext context) {
    co_return call_python("a Python tool gate", [&] {
        py::object verdict = (*gate)(py::cast(std::move(call)), py::cast(std::move(context)));
        return returned_as<ToolDecision>(verdict, "the tool gate", "a ToolDecision");
    });
}

ToolGate python_tool_gate(py::object gate) {
    return [gate = hold_py(std::move(gate))](ToolCall call, ToolGateContext context) {
        return consult_python_gate(gate, std::move(call), std::move(context));
    };
}

// Nothing checks that `gate` is callable: one that is not fails, closed, when first consulted.
void set_tool_gate(GraphEngine& engine, const py::object& gate) {
    engine.set_tool_gate(gate.is_none() ? ToolGate{} : python_tool_gate(gate));
}

void bind_tool_gate_context(py::module_& module) {
    py::class_<ToolGateContext>(module, "ToolGateContext", kToolGateContextDoc)
        .def("__repr__", repr_showing({"thread_id", "step", "resume_value"}))
        .def_property_readonly(
            "resume_value",
            [](const ToolGateContext& context) {
                return context.resume_value ? json_to_python(*context.resume_value) : py::none();
            },
            kResumeValueDoc)
        .def_property_readonly("thread_id",
                               [](const ToolGateContext& context) { return context.thread_id; })
        .def_property_readonly("step", [](const ToolGateContext& context) { return context.step; });
}

void bind_tool_decision(py::module_& module) {
    py::class_<ToolDecision> cls(module, "ToolDecision", kToolDecisionDoc);
    cls.def("__repr__", repr_showing({"kind", "reason"}));
    py::enum_<ToolDecision::Kind>(cls, "Kind")
        .value("Allow", ToolDecision::Kind::Allow)
        .value("Deny", ToolDecision::Kind::Deny)
        .value("Interrupt", ToolDecision::Kind::Interrupt);
    cls.def_property_readonly("kind", [](const ToolDecision& decision) { return decision.kind; })
        .def_property_readonly("reason",
                               [](const ToolDecision& decision) { return decision.reason; })
        .def_static(
            "allow",
            [](const py::object& args) { return ToolDecision::allow(optional_json(args)); },
            py::arg("args") = py::none(), kAllowDoc)
        .def_static("deny", &ToolDecision::deny, py::arg("reason"), kDenyDoc)
        .def_static(
            "interrupt",
            [](std::string reason, const py::object& payload) {
                return ToolDecision::interrupt(std::move(reason), optional_json(payload));
            },
            py::arg("reason"), py::arg("payload") = py::none(), kInterruptDoc);
}

}  // namespace

void bind_tool_gate_records(py::module_& module) {
    bind_tool_gate_context(module);
    bind_tool_decision(module);
}

void def_set_tool_gate(GraphEngineClass& cls) {
    cls.def("set_tool_gate", &set_tool_gate, py::arg("gate"), kSetToolGateDoc);
}

}  // namespace brindlax::pybind
