// Python tools run as a graph runs them, until GraphEngine is bound: dispatch_tool_calls wraps
// the tools with wrap_python_tools, exactly as compiling a graph wraps a context's `_pytools`,
// and runs one "tool_dispatch" node on an assistant turn that asks for the given calls. The run
// releases the GIL, so the tools are called from the engine's threads (inline tools on the
// calling thread's engine loop, AsyncTool ones on the tool pool), and the tool messages the
// node wrote come back.
//
// run_with_context calls one tool of a wrapped list as dispatch calls a contextual tool, with a
// context holding the given cancel token; native_tool_that and contextual_native_tool make the
// native tools its tests need. tool_thread_count reads a BRINDLAX_TOOL_THREADS value as the pool
// does.

#include "test_tools.hpp"

#include <pybind11/stl.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/graph/message_json.hpp"
#include "brindlax/pybind/python_tools.hpp"
#include "brindlax/pybind/tool_pool.hpp"
#include "brindlax/tool_execution_controller.hpp"

namespace py = pybind11;

namespace {

using brindlax::ChatMessage;
using brindlax::json;
using brindlax::ToolCall;
using namespace brindlax::graph;

const json kDispatchGraph = json::parse(R"({
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "tools"}]})");

json assistant_turn(const std::vector<ToolCall>& calls) {
    ChatMessage turn;
    turn.role = "assistant";
    for (const auto& call : calls) turn.tool_calls.push_back(call);
    return chat_message_to_json(turn);
}

std::vector<ChatMessage> dispatch_tool_calls(
    const py::object& tools, const std::vector<ToolCall>& calls,
    std::shared_ptr<CancelToken> cancel_token,
    std::shared_ptr<brindlax::ToolExecutionController> controller) {
    NodeContext context;
    context.tools = ToolSet(brindlax::pybind::wrap_python_tools(tools));
    auto engine = GraphEngine::compile(kDispatchGraph, context);
    engine->set_tool_execution_controller(std::move(controller));
    RunConfig config;
    config.input = {{"messages", json::array({assistant_turn(calls)})}};
    config.cancel_token = std::move(cancel_token);
    RunResult result;
    {
        py::gil_scoped_release release;
        result = engine->run(config);
    }
    std::vector<ChatMessage> written;
    const json& messages = result.output.at("messages");
    for (std::size_t i = 1; i < messages.size(); ++i)
        written.push_back(chat_message_from_json(messages[i]));
    return written;
}

// A native tool that is not contextual: while it runs it cancels `cancels` (when given), then
// throws `failure` (when not empty) or answers "ran". `calls` counts its runs.
class NativeToolThat : public brindlax::Tool {
  public:
    NativeToolThat(std::shared_ptr<CancelToken> cancels, std::string failure)
        : cancels_(std::move(cancels)), failure_(std::move(failure)) {}
    brindlax::ChatTool get_definition() const override {
        return {"native", "A native test tool", json::object()};
    }
    std::string get_name() const override { return "native"; }
    std::string execute(const json&) override {
        ++calls;
        if (cancels_) cancels_->cancel();
        if (!failure_.empty()) throw std::runtime_error(failure_);
        return "ran";
    }

    int calls = 0;

  private:
    std::shared_ptr<CancelToken> cancels_;
    std::string failure_;
};

// A native tool that is itself contextual: answers with what it was handed, "no token",
// "cancelled token" or "live token".
class ContextualNativeTool : public brindlax::Tool, public brindlax::ContextualAsyncTool {
  public:
    brindlax::ChatTool get_definition() const override {
        return {"contextual", "A contextual test tool", json::object()};
    }
    std::string get_name() const override { return "contextual"; }
    std::string execute(const json&) override { return "called without a context"; }
    asio::awaitable<std::string> execute_async_with_context(
        const json&, brindlax::ToolExecutionContext context) override {
        if (!context.cancel_token) co_return "no token";
        co_return context.cancel_token->is_cancelled() ? "cancelled token" : "live token";
    }
};

std::string run_with_context(const py::object& tool, std::shared_ptr<CancelToken> cancel_token) {
    auto wrapped = brindlax::pybind::wrap_python_tools(py::make_tuple(tool));
    auto* contextual = dynamic_cast<brindlax::ContextualAsyncTool*>(wrapped.at(0).get());
    if (!contextual) throw py::type_error("the wrapped tool is not contextual");
    const json arguments = json::object();
    py::gil_scoped_release release;
    asio::io_context io(1);
    auto answer =
        asio::co_spawn(io,
                       contextual->execute_async_with_context(
                           arguments, brindlax::ToolExecutionContext{std::move(cancel_token)}),
                       asio::use_future);
    io.run();
    return answer.get();
}

}  // namespace

void def_test_tools(py::module_& module) {
    module.def("dispatch_tool_calls", &dispatch_tool_calls, py::arg("tools"), py::arg("calls"),
               py::kw_only(), py::arg("cancel_token") = nullptr, py::arg("controller") = nullptr);
    module.def(
        "tool_thread_count",
        [](const std::optional<std::string>& setting) {
            return brindlax::pybind::tool_thread_count(setting ? setting->c_str() : nullptr);
        },
        py::arg("setting"));
    module.def("run_with_context", &run_with_context, py::arg("tool"),
               py::arg("cancel_token") = nullptr);
    module.def(
        "native_tool_that",
        [](std::shared_ptr<CancelToken> cancels, std::string failure) {
            auto tool = std::make_shared<NativeToolThat>(std::move(cancels), std::move(failure));
            py::object calls = py::cpp_function([tool] { return tool->calls; });
            return py::make_tuple(std::shared_ptr<brindlax::Tool>(tool), calls);
        },
        py::kw_only(), py::arg("cancels") = nullptr, py::arg("fails_with") = "");
    module.def("contextual_native_tool", []() -> std::shared_ptr<brindlax::Tool> {
        return std::make_shared<ContextualNativeTool>();
    });
}
