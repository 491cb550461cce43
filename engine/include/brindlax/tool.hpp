#pragma once

// The tool interfaces: what a graph offers to a model and runs when the model calls it.
//
// Every tool is a Tool. Tool dispatch awaits execute_async(), which runs execute() inline
// unless the tool waits without holding a thread. A tool that wants to know about the run it
// serves (for example to stop when the run is cancelled) also implements ContextualAsyncTool;
// dispatch then awaits execute_async_with_context() instead.

#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "brindlax/caller_context.hpp"
#include "brindlax/chat.hpp"
#include "brindlax/json.hpp"

namespace brindlax {

namespace graph {
class CancelToken;
}

// A tool the engine can offer to a model and run. Implementations may be called from any
// engine thread.
class Tool {
  public:
    virtual ~Tool() = default;

    // What the model is told about the tool: name, description, parameter schema.
    virtual ChatTool get_definition() const = 0;
    // Runs the tool with JSON arguments and returns its result text.
    virtual std::string execute(const json& arguments) = 0;
    virtual std::string get_name() const = 0;
    // Runs the tool from an engine coroutine; `arguments` must live until the awaitable has
    // finished. By default execute() runs inline, holding the awaiting thread; a tool that can
    // wait without one (on its own threads, on the network) overrides this.
    virtual asio::awaitable<std::string> execute_async(const json& arguments) {
        co_return execute(arguments);
    }
};

// What dispatch tells a contextual tool about the call it makes.
struct ToolExecutionContext {
    // The run's cancel token; empty when the run has none.
    std::shared_ptr<graph::CancelToken> cancel_token;
    // What started the run carried along (caller_context.hpp), for a tool that calls back into
    // its host; may be empty.
    CallerContext caller_context;
    // What the run keeps while the call lasts (its hold on its thread): a call that goes on after
    // the run stopped waiting for it (the run was cancelled) keeps a copy until it returns.
    std::shared_ptr<const void> run_keepalive;
};

// A tool that takes the run's context with each call. Dispatch prefers this operation over
// Tool::execute_async for a tool that implements both.
class ContextualAsyncTool {
  public:
    virtual ~ContextualAsyncTool() = default;

    // `arguments` must live until the awaitable has finished.
    virtual asio::awaitable<std::string> execute_async_with_context(
        const json& arguments, ToolExecutionContext context) = 0;

    // Whether a call ends by itself soon after the context's cancel token is cancelled. When the
    // run is cancelled, dispatch stops waiting for a call to a tool that does not.
    virtual bool ends_calls_on_cancel() const { return true; }
};

}  // namespace brindlax
