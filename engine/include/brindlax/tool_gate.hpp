#pragma once

// The tool gate: the host's say over every tool call a graph makes.
//
// A gate is installed on an engine (GraphEngine::set_tool_gate) and holds for every run and
// resume of it. Tool dispatch consults it for every call of a batch before any tool of the batch
// runs (graph/tool_gating.hpp), and obeys each verdict: run the tool, optionally with rewritten
// arguments; do not run it and tell the model why; or do not run it and pause the whole run for
// a human, whose answer the gate reads back when the run resumes.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brindlax/chat.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

// What a gate is told about the run it is gating.
struct ToolGateContext {
    // The answer given to resume() for the gate's own interrupt; absent until someone has
    // answered, so a gate can tell "nobody has been asked yet" from "the answer was no".
    std::optional<json> resume_value;
    std::string thread_id;
    std::int32_t step = 0;  // the super-step whose tool calls are gated
};

// A gate's verdict on one tool call.
struct ToolDecision {
    enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };

    Kind kind = Kind::Allow;
    // Allow: the arguments the tool runs with instead of the model's (ambient values such as a
    // tenant or credentials). They reach the tool only, never the conversation or a checkpoint.
    std::optional<json> args;
    // Deny: the tool's result as the model is told it. Interrupt: why the run pauses.
    std::string reason;
    // Interrupt: what the human is shown.
    std::optional<json> payload;

    static ToolDecision allow(std::optional<json> args = std::nullopt);
    static ToolDecision deny(std::string reason);
    static ToolDecision interrupt(std::string reason, std::optional<json> payload = std::nullopt);
};

// An engine's gate: called once per tool call, awaited before any tool of the batch runs. An
// empty function means that no gate is installed and every call runs.
using ToolGate = std::function<asio::awaitable<ToolDecision>(ToolCall, ToolGateContext)>;

}  // namespace brindlax
