// Tools given from Python, turned into engine tools: native tools shared with their Python
// objects, and tools written in Python called under the GIL, inline or on the tool pool.

#include "brindlax/pybind/python_tools.hpp"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "brindlax/caller_context.hpp"
#include "brindlax/cancel_token.hpp"
#include "brindlax/graph/errors.hpp"
#include "brindlax/pybind/json_conversion.hpp"
#include "brindlax/pybind/pool_call.hpp"
#include "brindlax/pybind/python_holder.hpp"
#include "brindlax/pybind/returned_values.hpp"

namespace brindlax::pybind {
namespace {

using graph::CancelledException;

// An engine tool that shares a native tool with the Python `Tool` object it came from: the
// tool stays alive for as long as either holds it. As a contextual tool it checks the run's
// cancel token around a tool that does not check it itself.
class SharedToolRef : public Tool, public ContextualAsyncTool {
  public:
    explicit SharedToolRef(std::shared_ptr<Tool> tool) : tool_(std::move(tool)) {}

    ChatTool get_definition() const override { return tool_->get_definition(); }
    std::string execute(const json& arguments) override { return tool_->execute(arguments); }
    std::string get_name() const override { return tool_->get_name(); }
    asio::awaitable<std::string> execute_async(const json& arguments) override {
        return tool_->execute_async(arguments);
    }

    asio::awaitable<std::string> execute_async_with_context(const json& arguments,
                                                            ToolExecutionContext context) override {
        if (auto* contextual = dynamic_cast<ContextualAsyncTool*>(tool_.get())) {
            co_return co_await contextual->execute_async_with_context(arguments,
                                                                      std::move(context));
        }
        if (is_cancelled(context))
            throw CancelledException("brindlax: run cancelled \u2014 before tool execution");
        std::string result = co_await tool_->execute_async(arguments);
        if (is_cancelled(context))
            throw CancelledException("brindlax: run cancelled \u2014 after tool execution");
        co_return result;
    }

  private:
    static bool is_cancelled(const ToolExecutionContext& context) {
        return context.cancel_token && context.cancel_token->is_cancelled();
    }

    std::shared_ptr<Tool> tool_;
};

constexpr const char* kTool = "a Python tool";
constexpr const char* kText = "str, bytes or bytearray";
constexpr const char* kPlainFunction =
    "execute must be a plain function; it runs on a worker thread";

// What execute returned, as text. A coroutine (execute was an async def after all, or returned
// one) is closed unawaited, which Python does not warn of.
std::string execute_result(const py::object& returned) {
    if (PyCoro_CheckExact(returned.ptr())) {
        returned.attr("close")();
        throw py::cast_error(cast_failure_text(
            returned, std::string("execute returned a coroutine; ") + kPlainFunction));
    }
    return returned_as<std::string>(returned, "execute", kText);
}

// `tool.execute(args)`, entering Python on whatever thread calls it, in a copy of the caller's
// contextvars when the call carries them (as a node of the same run sees them).
std::string execute_python_tool(const py::object& tool, const json& arguments,
                                const CallerContext& caller = {}) {
    CallerContextScope scope(caller);
    return call_python(
        kTool, [&] { return execute_result(tool.attr("execute")(json_to_python(arguments))); });
}

// A tool written in Python. Every operation enters Python itself, on whatever thread calls it;
// a Python error leaves as PythonError. As a contextual tool it runs in the contextvars of the
// run's caller.
class PyToolOwner : public Tool, public ContextualAsyncTool {
  public:
    PyToolOwner(py::object tool, bool is_async)
        : tool_(hold_py(std::move(tool))), is_async_(is_async) {}

    ChatTool get_definition() const override {
        return call_python(kTool, [&] {
            return returned_as<ChatTool>(tool_->attr("get_definition")(), "get_definition",
                                         "a ChatTool");
        });
    }

    std::string execute(const json& arguments) override {
        return execute_python_tool(*tool_, arguments);
    }

    std::string get_name() const override {
        return call_python(kTool, [&] {
            return returned_as<std::string>(tool_->attr("get_name")(), "get_name", kText);
        });
    }

    asio::awaitable<std::string> execute_async(const json& arguments) override {
        return execute_async_with_context(arguments, ToolExecutionContext{});
    }

    // An AsyncTool hands its call to the pool and waits for it without holding the awaiting
    // thread. The pool task owns the tool, a copy of the arguments and the caller context, so
    // that a call its awaiter left (the awaiting operation was cancelled: operation_aborted) may
    // finish on its own; and what the run keeps for the call (its thread's hold), so that no
    // other run of the thread starts before it has.
    asio::awaitable<std::string> execute_async_with_context(const json& arguments,
                                                            ToolExecutionContext context) override {
        if (!is_async_) co_return execute_python_tool(*tool_, arguments, context.caller_context);
        auto result = std::make_shared<std::string>();
        // Made outside the co_await expression: GCC 12 destroys a temporary made inside one twice.
        auto on_pool = run_on_tool_pool([result, tool = tool_, arguments = json(arguments),
                                         caller = std::move(context.caller_context),
                                         keepalive = std::move(context.run_keepalive)] {
            *result = execute_python_tool(*tool, arguments, caller);
        });
        co_await std::move(on_pool);
        co_return std::move(*result);
    }

    // The token cannot reach Python code that runs: the run stops waiting for the call instead.
    bool ends_calls_on_cancel() const override { return false; }

  private:
    std::shared_ptr<py::object> tool_;
    const bool is_async_;
};

// Whether `tool` is a brindlax_engine.AsyncTool. When the package or the class cannot be found,
// or the test raises, the tool runs inline and the error is dropped.
bool is_async_tool(py::handle tool) {
    try {
        return py::isinstance(tool, py::module_::import("brindlax_engine").attr("AsyncTool"));
    } catch (const py::error_already_set&) {
        return false;
    }
}

// An execute written as an async def returns a coroutine that no engine thread can await: refused
// when the tool is handed over, not at each call. A tool without execute fails when it is called.
void refuse_coroutine_execute(py::handle tool) {
    const py::object execute = py::getattr(tool, "execute", py::none());
    const py::object function = py::getattr(execute, "__func__", execute);
    const py::object code = py::getattr(function, "__code__", py::none());
    if (!PyCode_Check(code.ptr()) ||
        !(reinterpret_cast<PyCodeObject*>(code.ptr())->co_flags & CO_COROUTINE))
        return;
    throw py::type_error(
        "Tool " + std::string(py::repr(tool)) +
        ": execute is an async def, which no engine thread can await: " + kPlainFunction);
}

// A Tool object that no function of the module made (Tool.__new__) holds no native tool.
std::unique_ptr<Tool> shared_native_tool(py::handle tool) {
    const auto holds_none = [&] {
        return cast_failure_text(tool,
                                 "the Tool holds no native tool; it must be one the module made");
    };
    auto native = cast_or_explain<std::shared_ptr<Tool>>(tool, holds_none);
    if (!native) throw py::cast_error(holds_none());
    return std::make_unique<SharedToolRef>(std::move(native));
}

// A name offered by both lists would leave one of the two tools out of reach.
void refuse_tools_given_twice(const graph::ToolSet& tools,
                              const std::vector<std::unique_ptr<Tool>>& python_tools) {
    std::set<std::string> names;
    for (std::size_t i = 0; i < tools.size(); ++i) names.insert(tools.at(i).get_name());
    for (const auto& tool : python_tools) {
        const std::string name = tool->get_name();
        if (names.count(name)) {
            throw py::value_error("Tool '" + name +
                                  "' is given twice, in NodeContext(tools=...) and in "
                                  "ctx._pytools; give each tool once");
        }
    }
}

// The context's own tools, then those of its `_pytools`.
graph::ToolSet with_python_tools(const graph::ToolSet& tools, py::handle python_tools) {
    std::vector<std::unique_ptr<Tool>> wrapped = wrap_python_tools(python_tools);
    if (!tools.empty()) refuse_tools_given_twice(tools, wrapped);
    return tools.followed_by(std::move(wrapped));
}

}  // namespace

std::vector<std::unique_ptr<Tool>> wrap_python_tools(py::handle tools) {
    std::vector<std::unique_ptr<Tool>> wrapped;
    if (tools.is_none()) return wrapped;
    const py::type native_tool = py::type::of<Tool>();
    for (py::handle element : py::iter(tools)) {
        if (py::isinstance(element, native_tool)) {
            wrapped.push_back(shared_native_tool(element));
        } else {
            refuse_coroutine_execute(element);
            const bool is_async = is_async_tool(element);
            wrapped.push_back(std::make_unique<PyToolOwner>(
                py::reinterpret_borrow<py::object>(element), is_async));
        }
    }
    return wrapped;
}

graph::NodeContext node_context_from_python(const py::object& ctx) {
    graph::NodeContext context = given_as<const graph::NodeContext&>(ctx, "ctx", "a NodeContext");
    if (py::hasattr(ctx, "_pytools"))
        context.tools = with_python_tools(context.tools, ctx.attr("_pytools"));
    return context;
}

}  // namespace brindlax::pybind
