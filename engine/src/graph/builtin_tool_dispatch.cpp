// The built-in "tool_dispatch" node: runs the tool calls of the model's last turn, all at once,
// each through the run's tool execution controller, once the run's tool gate has let it.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/builtin_nodes.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/graph/run_cancellation.hpp"
#include "brindlax/graph/tool_gating.hpp"
#include "brindlax/tool_execution_controller.hpp"
#include "brindlax/utf8.hpp"
#include "builtin_config.hpp"
#include "model_tool_calls.hpp"
#include "run_hooks.hpp"
#include "thread_hold.hpp"

namespace brindlax::graph {
namespace {

using CallDoneChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::size_t)>;

ChatMessage tool_message(const ToolCall& call, std::string content, const char* status) {
    ChatMessage message;
    message.role = "tool";
    message.content = std::move(content);
    message.tool_call_id = call.id;
    message.tool_name = call.name;
    message.tool_status = status;
    return message;
}

ChatMessage succeeded(const ToolCall& call, std::string result) {
    return tool_message(call, std::move(result), "succeeded");
}

// `ran`: the tool may have done some of its work before it failed.
ChatMessage failed(const ToolCall& call, const std::string& reason, bool retryable, bool ran) {
    ChatMessage message = tool_message(call, reason, "failed");
    message.tool_retryable = retryable;
    message.tool_effect_uncertain = ran;
    return message;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// The error as the model is told it. A Python exception's text ends in the traceback that the
// binding layer appends after a blank line and "At:"; the host's files and lines are no business
// of the model, so that part is left out.
std::string error_text(const std::exception& error) {
    std::string text = error.what();
    if (auto traceback = text.find("\n\nAt:\n"); traceback != std::string::npos)
        text.resize(traceback);
    return text;
}

// The gate judges the calls that can run; the others are answered with why they cannot.
asio::awaitable<std::vector<ToolDecision>> verdicts_on(const std::vector<PendingCall>& pending,
                                                       const RunContext& run) {
    std::vector<ToolCall> runnable;
    for (const auto& entry : pending) {
        if (entry.runnable) runnable.push_back(entry.call);
    }
    std::vector<ToolDecision> gated = co_await gate_tool_calls(runnable, run);
    std::vector<ToolDecision> verdicts;
    auto next = gated.begin();
    for (const auto& entry : pending) {
        verdicts.push_back(entry.runnable ? std::move(*next++)
                                          : ToolDecision::deny("The arguments of tool " +
                                                               quoted(entry.call.name) +
                                                               " are not a JSON object"));
    }
    co_return verdicts;
}

std::shared_ptr<ToolExecutionController> controller_of(const RunContext& run) {
    return run.tool_execution_controller ? run.tool_execution_controller
                                         : ToolExecutionController::process_default();
}

// Whether the tool of that name takes the run's context with each call and ends a call by
// itself once the run is cancelled. A tool set that cannot be searched says no here; the call's
// answer reports why.
bool ends_calls_on_cancel(const ToolSet& tools, const std::string& name) {
    try {
        const auto* contextual = dynamic_cast<const ContextualAsyncTool*>(tools.find(name));
        return contextual && contextual->ends_calls_on_cancel();
    } catch (...) {
        return false;
    }
}

CancelledException cancelled_during_tools(const std::string& node) {
    return CancelledException("Run cancelled while node '" + node + "' ran its tools");
}

std::stop_token stop_token_of(const RunContext& run) {
    return run.cancel_token ? run.cancel_token->stop_token() : std::stop_token{};
}

asio::awaitable<std::string> run_tool(Tool& tool, const json& arguments, const RunContext& run) {
    if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(&tool)) {
        // A named local, not a temporary: GCC 12 destroys an aggregate temporary made inside a
        // co_await expression twice, which here released the run's cancel token once too often.
        ToolExecutionContext context{run.cancel_token, run.caller_context, run.thread_hold};
        co_return co_await contextual->execute_async_with_context(arguments, std::move(context));
    }
    co_return co_await tool.execute_async(arguments);
}

// The calls whose tool is about to run (the gate let them, the tool exists), when the run has
// tool hooks; none otherwise.
std::vector<std::size_t> calls_reaching_tools(const std::vector<PendingCall>& calls,
                                              const std::vector<ToolDecision>& verdicts,
                                              const ToolSet& tools, const RunContext& run) {
    std::vector<std::size_t> reaching;
    if (!run_hooks_handle(run, HookPhase::BeforeToolExecution) &&
        !run_hooks_handle(run, HookPhase::AfterToolExecution))
        return reaching;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (verdicts[i].kind != ToolDecision::Kind::Deny && tools.find(calls[i].call.name))
            reaching.push_back(i);
    }
    return reaching;
}

// Hooks see the model's arguments: arguments a gate rewrote may carry credentials, which stay
// between the gate and the tool.
json tool_event(const std::string& node, const ToolCall& call, const ToolDecision& verdict) {
    json arguments = json::parse(call.arguments, nullptr, false);
    if (arguments.is_discarded()) arguments = call.arguments;
    return {{"node", node},
            {"tool",
             {{"id", call.id},
              {"name", call.name},
              {"arguments", std::move(arguments)},
              {"arguments_rewritten", verdict.args.has_value()}}}};
}

std::string unknown_tool(const std::string& name) { return "Unknown tool " + quoted(name); }

// A call to a tool the graph does not have is answered to the model like any failed call; a
// streamed run also tells its caller, who may not read the conversation.
void report_unknown_tools(const NodeInput& input, const std::string& node,
                          const std::vector<PendingCall>& calls,
                          const std::vector<ToolDecision>& verdicts, const ToolSet& tools) {
    if (!input.stream) return;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const ToolCall& call = calls[i].call;
        if (verdicts[i].kind == ToolDecision::Kind::Deny || tools.find(call.name)) continue;
        input.emit(GraphEvent{GraphEvent::Type::ERROR, node,
                              json{{"message", unknown_tool(call.name)},
                                   {"tool", call.name},
                                   {"tool_call_id", call.id}}});
    }
}

}  // namespace

ToolDispatchNode::ToolDispatchNode(std::string name, const json& config, const NodeContext& context)
    : name_(std::move(name)), tools_(context.tools) {
    check_config_keys("tool_dispatch", name_, config, {});
}

// Throws for a cancelled run and when the tool cannot be looked up; every other failure becomes
// the call's answer. Arguments the gate rewrote reach the tool and the controller (a SingleFlight
// call joins only calls with the same effective arguments), never the call's message.
asio::awaitable<ChatMessage> ToolDispatchNode::answer(const ToolCall& call,
                                                      const ToolDecision& verdict,
                                                      const RunContext& run) const {
    if (verdict.kind == ToolDecision::Kind::Deny)
        co_return failed(call, verdict.reason, false, false);
    Tool* tool = tools_.find(call.name);
    if (!tool) co_return failed(call, unknown_tool(call.name), false, false);
    ToolCall admitted = call;
    json arguments;
    if (verdict.args) {
        arguments = *verdict.args;
        admitted.arguments = arguments.dump();
    } else {
        try {
            arguments = json::parse(call.arguments);
        } catch (const json::exception& error) {  // malformed, or a number beyond a double
            co_return failed(
                call,
                "The arguments of tool " + quoted(call.name) + " are not JSON: " + error.what(),
                false, false);
        }
    }
    require_thread_held(run);
    const auto controller = controller_of(run);
    std::string result;
    try {
        result = co_await controller->execute(
            std::move(admitted), [&] { return run_tool(*tool, arguments, run); },
            stop_token_of(run));
    } catch (const CancelledException&) {
        throw;
    } catch (const ToolCallCancelled& cancelled) {
        throw CancelledException(cancelled.what());
    } catch (const ToolCallRefused& refused) {
        co_return failed(call, refused.what(), true, false);
    } catch (const std::exception& error) {
        // A call the run's cancellation cut short ends with an error of its own (an aborted wait).
        if (is_cancelled(run)) throw cancelled_during_tools(name_);
        co_return failed(call, "Tool " + quoted(call.name) + " failed: " + error_text(error), false,
                         true);
    } catch (...) {
        if (is_cancelled(run)) throw cancelled_during_tools(name_);
        co_return failed(call, "Tool " + quoted(call.name) + " failed", false, true);
    }
    // A tool that could not be left behind (one that runs inline) finished after the run was
    // cancelled: its result is dropped.
    if (is_cancelled(run)) throw cancelled_during_tools(name_);
    // A result no message can carry is the tool's failure, not the run's.
    if (!is_valid_utf8(result)) {
        co_return failed(call,
                         "Tool " + quoted(call.name) + " returned text that is not valid UTF-8",
                         false, true);
    }
    co_return succeeded(call, std::move(result));
}

asio::awaitable<NodeResult> ToolDispatchNode::execute(NodeInput input) {
    const std::vector<PendingCall> calls = pending_calls(input.state);
    if (calls.empty()) co_return NodeResult{};
    // The whole batch is gated before any tool runs: an interrupt leaves nothing to undo.
    const std::vector<ToolDecision> verdicts = co_await verdicts_on(calls, input.ctx);
    report_unknown_tools(input, name_, calls, verdicts, tools_);
    // Then the mandatory hooks, also before any tool runs: a refusal leaves nothing half done.
    const std::vector<std::size_t> reaching =
        calls_reaching_tools(calls, verdicts, tools_, input.ctx);
    for (const std::size_t i : reaching) {
        co_await fire_run_hooks(input.ctx, HookPhase::BeforeToolExecution,
                                [&] { return tool_event(name_, calls[i].call, verdicts[i]); });
    }

    // Every call starts now; each may wait for its turn under the controller's policy without
    // holding a thread. All of them end before this frame does, since they read from it.
    const auto executor = co_await asio::this_coro::executor;
    std::vector<ChatMessage> answers(calls.size());
    // A cancelled run, or a tool set that could not be searched (a tool whose get_name throws).
    std::vector<std::exception_ptr> failures(calls.size());
    CallDoneChannel done(executor, calls.size());
    // The run's cancellation reaches every call but those to a contextual tool that winds its
    // call down itself with the run's token: a call waiting for a tool that cannot be stopped
    // (an AsyncTool on the pool) stops waiting for it.
    std::vector<RunCancellation::Connection> cancellations;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto on_done = [&, i](std::exception_ptr error, ChatMessage message) {
            answers[i] = std::move(message);
            failures[i] = error;
            done.try_send(asio::error_code{}, i);
        };
        asio::awaitable<ChatMessage> answering = answer(calls[i].call, verdicts[i], input.ctx);
        if (!input.ctx.cancellation || ends_calls_on_cancel(tools_, calls[i].call.name)) {
            asio::co_spawn(executor, std::move(answering), on_done);
            continue;
        }
        cancellations.push_back(input.ctx.cancellation->connect(executor));
        asio::co_spawn(executor, std::move(answering),
                       asio::bind_cancellation_slot(cancellations.back().slot(), on_done));
    }
    for (std::size_t received = 0; received < calls.size(); ++received)
        co_await done.async_receive(asio::use_awaitable);
    for (const auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    for (const std::size_t i : reaching) {
        co_await fire_run_hooks(input.ctx, HookPhase::AfterToolExecution, [&] {
            json event = tool_event(name_, calls[i].call, verdicts[i]);
            event["status"] = answers[i].tool_status;
            event["result"] = answers[i].content;
            return event;
        });
    }

    json written = json::array();
    for (const auto& message : answers) written.push_back(chat_message_to_json(message));
    NodeResult result;
    result.writes.push_back(
        ChannelWrite{MESSAGES_CHANNEL, std::move(written), ChannelWrite::Mode::REDUCE});
    co_return result;
}

}  // namespace brindlax::graph
