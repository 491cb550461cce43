// What the runner hands a Python node, made without a runner: a graph state with channels and
// applied writes, a run context, a stream sink, and the NodeInput view over them, detached when
// the call that received it returns. Also native tools, and reads of what Python cannot see of
// a channel write or a node context.

#include "test_node_views.hpp"

#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brindlax/graph/channel_write.hpp"
#include "brindlax/graph/node.hpp"
#include "brindlax/graph/node_context.hpp"
#include "brindlax/graph/reducer_registry.hpp"
#include "brindlax/graph/run_config.hpp"
#include "brindlax/pybind/node_views.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/tool.hpp"
#include "qarn/outcome.hpp"

namespace py = pybind11;

namespace {

using brindlax::json;
using namespace brindlax::graph;

// The testing module has no JSON conversion of its own: JSON crosses as text.
json parse(const py::handle& value) {
    return json::parse(py::module_::import("json").attr("dumps")(value).cast<std::string>());
}

// Channels {name: initial value}, then the writes applied in order: an OVERWRITE replaces the
// value, a REDUCE goes through the built-in reducer the channel names in `reducers` ("append"
// unless named).
GraphState make_state(const py::dict& channels, const std::vector<ChannelWrite>& writes,
                      const std::map<std::string, std::string>& reducers) {
    GraphState state;
    for (const auto& [name, initial] : channels)
        state.declare(name.cast<std::string>(), parse(initial));
    for (const ChannelWrite& write : writes) {
        json value = write.value;
        if (write.mode == ChannelWrite::Mode::REDUCE) {
            auto named = reducers.find(write.channel);
            auto reducer =
                ReducerRegistry::instance().get(named == reducers.end() ? "append" : named->second);
            value = reducer(state.get(write.channel), write.value);
        }
        state.apply(write, ChannelValue(std::move(value)));
    }
    return state;
}

struct ContextFields {
    std::shared_ptr<CancelToken> cancel_token;
    std::shared_ptr<CancelToken> budget_cancel_token;
    std::int32_t step = 0;
    std::string thread_id, run_id, trace_id;
    std::uint64_t model_token_budget = 0;
    StreamMode stream_mode = StreamMode::ALL;
    std::optional<std::int64_t> deadline_in_ns;
    py::object resume_value;
    // A RunConfig whose provider records and observer the context shares, as a run's does.
    py::object config;
};

RunContext make_context(const ContextFields& fields) {
    RunContext context;
    context.cancel_token = fields.cancel_token;
    context.budget_cancel_token = fields.budget_cancel_token;
    context.step = fields.step;
    context.thread_id = fields.thread_id;
    context.run_id = fields.run_id;
    context.trace_id = fields.trace_id;
    context.model_token_budget = fields.model_token_budget;
    context.stream_mode = fields.stream_mode;
    if (fields.deadline_in_ns) {
        context.deadline =
            std::chrono::steady_clock::now() + std::chrono::nanoseconds(*fields.deadline_in_ns);
    }
    if (!fields.resume_value.is_none()) context.resume_value = parse(fields.resume_value);
    if (!fields.config.is_none()) {
        const auto& config = fields.config.cast<const RunConfig&>();
        context.usage = config.usage;
        context.provider_outcomes = config.provider_outcomes;
        context.provider_loop_history = config.provider_loop_history;
        context.on_provider_event = config.on_provider_event;
    }
    return context;
}

// Calls `function(input)` as the node adapter does, with the views detached once it returns.
// With `events` (a list), the input carries a stream sink that appends every event to it.
py::object call_with_node_input(const py::function& function, const py::dict& channels,
                                const std::vector<ChannelWrite>& writes,
                                const std::map<std::string, std::string>& reducers,
                                const ContextFields& fields, const py::object& events) {
    const GraphState state = make_state(channels, writes, reducers);
    const RunContext context = make_context(fields);
    EventCallback sink;
    if (!events.is_none()) {
        sink = [events](const GraphEvent& event) {
            py::gil_scoped_acquire gil;
            events.attr("append")(py::cast(event));
        };
    }
    const NodeInput input{state, context, events.is_none() ? nullptr : &sink};
    brindlax::pybind::ViewScope views;
    return function(views.node_input(input));
}

// Calls `function(state)` as a condition adapter does. With `outcomes`, the state reads that
// outcome record, as a run's state does.
py::object call_with_graph_state(const py::function& function, const py::dict& channels,
                                 const std::vector<ChannelWrite>& writes,
                                 std::shared_ptr<ProviderOutcomes> outcomes) {
    GraphState state = make_state(channels, writes, {});
    state.read_outcomes_from(std::move(outcomes));
    brindlax::pybind::ViewScope views;
    return function(views.graph_state(state));
}

// A native tool that answers every call with its name and the arguments it got.
class EchoTool : public brindlax::Tool {
  public:
    explicit EchoTool(std::string name) : name_(std::move(name)) {}
    brindlax::ChatTool get_definition() const override {
        return {name_, "Echoes its arguments", json::object()};
    }
    std::string execute(const json& arguments) override { return name_ + ":" + arguments.dump(); }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
};

std::vector<std::string> tool_names(const NodeContext& context) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < context.tools.size(); ++i)
        names.push_back(context.tools.at(i).get_name());
    return names;
}

std::string run_tool(const NodeContext& context, const std::string& name,
                     const std::string& arguments) {
    brindlax::Tool* tool = context.tools.find(name);
    if (!tool) throw py::key_error(name);
    return tool->execute(json::parse(arguments));
}

}  // namespace

void def_test_node_views(py::module_& module) {
    module.def(
        "call_with_node_input",
        [](const py::function& function, const py::dict& channels,
           const std::vector<ChannelWrite>& writes,
           const std::map<std::string, std::string>& reducers,
           std::shared_ptr<CancelToken> cancel_token,
           std::shared_ptr<CancelToken> budget_cancel_token, std::int32_t step,
           std::string thread_id, std::string run_id, std::string trace_id,
           std::uint64_t model_token_budget, StreamMode stream_mode,
           std::optional<std::int64_t> deadline_in_ns, py::object resume_value, py::object config,
           const py::object& events) {
            ContextFields fields{std::move(cancel_token),
                                 std::move(budget_cancel_token),
                                 step,
                                 std::move(thread_id),
                                 std::move(run_id),
                                 std::move(trace_id),
                                 model_token_budget,
                                 stream_mode,
                                 deadline_in_ns,
                                 std::move(resume_value),
                                 std::move(config)};
            return call_with_node_input(function, channels, writes, reducers, fields, events);
        },
        py::arg("function"), py::kw_only(), py::arg("channels") = py::dict(),
        py::arg("writes") = std::vector<ChannelWrite>{},
        py::arg("reducers") = std::map<std::string, std::string>{},
        py::arg("cancel_token") = nullptr, py::arg("budget_cancel_token") = nullptr,
        py::arg("step") = 0, py::arg("thread_id") = "", py::arg("run_id") = "",
        py::arg("trace_id") = "", py::arg("model_token_budget") = 0,
        py::arg("stream_mode") = StreamMode::ALL, py::arg("deadline_in_ns") = py::none(),
        py::arg("resume_value") = py::none(), py::arg("config") = py::none(),
        py::arg("events") = py::none());
    module.def("call_with_graph_state", &call_with_graph_state, py::arg("function"), py::kw_only(),
               py::arg("channels") = py::dict(), py::arg("writes") = std::vector<ChannelWrite>{},
               py::arg("outcomes") = nullptr);
    module.def(
        "native_messages",
        [](const ChannelWrite& write) -> std::optional<std::vector<qarn::Message>> {
            if (!write.native_messages) return std::nullopt;
            return *write.native_messages;
        },
        py::arg("write"));
    module.def(
        "shares_outcome_messages",
        [](const ChannelWrite& write, const qarn::SharedOutcome& outcome) {
            return write.native_messages.get() == &qarn::outcome_messages(*outcome);
        },
        py::arg("write"), py::arg("outcome"));
    module.def(
        "native_tool",
        [](std::string name) -> std::shared_ptr<brindlax::Tool> {
            return std::make_shared<EchoTool>(std::move(name));
        },
        py::arg("name"));
    module.def("tool_names", &tool_names, py::arg("context"));
    module.def("run_tool", &run_tool, py::arg("context"), py::arg("name"), py::arg("arguments"));
    module.def(
        "copy_node_context", [](const NodeContext& context) { return NodeContext(context); },
        py::arg("context"));
}
