/*
 * Decides, call by call, whether each tool call of a step may run, by asking the run's tool gate.
 * gate_tool_calls walks the calls in order. With no gate, every call is allowed. Otherwise consult
 * awaits the gate with a context that carries the resume value only when the run's resumed
 * interrupt names this very call. A gate that throws gives a deny decision carrying the first line
 * of its error. An Interrupt decision throws NodeInterrupt with the call inside it, so the loop
 * stops at that call and the verdicts gathered so far are lost with the local vector.
 */
#include "brindlax/graph/tool_gating.hpp"

#include <exception>
#include <string>
#include <utility>

#include "brindlax/exception_text.hpp"
#include "brindlax/graph/errors.hpp"

namespace brindlax::graph {
namespace {

// The id, name and arguments of a call. gate_context compares this against the tool_call that
// pause_for_human stores, so both must build it through this one function.
json call_json(const ToolCall& call) {
    return {{"id", call.id}, {"name", call.name}, {"arguments", call.arguments}};
}

// The answer reaches only the call whose interrupt it answers, and only in the step that runs it
// again: an approval of one call must not approve its siblings or later calls of the run.
ToolGateContext gate_context(const ToolCall& call, const RunContext& run) {
    const json& answered = run.resumed_interrupt;
    // Example: an answer to the interrupt raised for call id "a" leaves the context of its sibling
    // call "b" with no resume value.
    const bool answers_this_call = answered.is_object() && answered.contains("value") &&
                                   answered["value"].is_object() &&
                                   answered["value"].value("tool_call", json()) == call_json(call);
    return ToolGateContext{answers_this_call ? run.resume_value : std::nullopt, run.thread_id,
                           run.step};
}

// The first line only: a Python error's text goes on with its traceback.
ToolDecision denied_by_failure(const ToolCall& call, const std::exception_ptr& failure) {
    std::string text = exception_text(failure);
    // When there is no newline, find returns npos, and substr(0, npos) keeps the whole text.
    text = text.substr(0, text.find('\n'));
    std::string reason = "The tool gate failed, so tool \"" + call.name + "\" was not run";
    if (!text.empty()) reason += ": " + text;
    return ToolDecision::deny(std::move(reason));
}

[[noreturn]] void pause_for_human(const ToolCall& call, const ToolDecision& decision) {
    json value = {{"reason", decision.reason},
                  {"tool_call", call_json(call)},
                  {"value", decision.payload.value_or(json())}};
    // The value carries the call, so that after a resume gate_context can tell which call the
    // answer is for.
    throw NodeInterrupt(decision.reason, std::move(value)).keep_answer_out_of_messages();
}

asio::awaitable<ToolDecision> consult(const ToolGate& gate, const ToolCall& call,
                                      const RunContext& run) {
    std::exception_ptr failure;
    // Any exception from the gate, of any type, ends in a deny decision rather than leaving this
    // coroutine.
    try {
        co_return co_await gate(call, gate_context(call, run));
    } catch (...) {
        failure = std::current_exception();
    }
    co_return denied_by_failure(call, failure);
}

}  // namespace

asio::awaitable<std::vector<ToolDecision>> gate_tool_calls(const std::vector<ToolCall>& calls,
                                                           const RunContext& run) {
    std::vector<ToolDecision> verdicts;
    verdicts.reserve(calls.size());
    for (const ToolCall& call : calls) {
        // Checked for each call. With no gate, every call gets allow, so a normal return holds one
        // verdict per call, in call order.
        if (!run.tool_gate) {
            verdicts.push_back(ToolDecision::allow());
            continue;
        }
        ToolDecision decision = co_await consult(run.tool_gate, call, run);
        // This throws, so calls after this one are not consulted in this step.
        if (decision.kind == ToolDecision::Kind::Interrupt) pause_for_human(call, decision);
        verdicts.push_back(std::move(decision));
    }
    co_return verdicts;
}

}  // namespace brindlax::graph
