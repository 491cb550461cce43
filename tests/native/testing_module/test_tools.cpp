// Native tools around the checks a wrapped native tool makes: run_with_context wraps one tool
// with wrap_python_tools, as compiling a graph wraps a context's `_pytools`, and calls it as tool
// dispatch calls a contextual tool, with a context holding the given cancel token;
// native_tool_that and contextual_native_tool make the native tools its tests need.
// tool_thread_count reads a BRINDLAX_TOOL_THREADS value as the tool pool does.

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

#include "brindlax/cancel_token.hpp"
#include "brindlax/pybind/python_tools.hpp"
#include "brindlax/pybind/tool_pool.hpp"

namespace py = pybind11;

namespace {

using brindlax::json;
using brindlax::graph::CancelToken;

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
    auto answer = asio::co_spawn(
        io,
        contextual->execute_async_with_context(
            arguments, brindlax::ToolExecutionContext{.cancel_token = std::move(cancel_token)}),
        asio::use_future);
    io.run();
    return answer.get();
}

}  // namespace

void def_test_tools(py::module_& module) {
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
