// Run records for the Python tests: the shared records a run fills, in states only the engine
// reaches (reservations, provider effects, observation-only banks, outcome slots, loop entries),
// run results with any field set, node execution errors with any cause, and real graph runs whose
// nodes record provider usage or fail.
//
// run_graph's node types:
//   "invalid_argument": throws std::invalid_argument with its config's "message".
//   "provider_call":    stands for a provider call: adds a final report of its config's
//                       "input_total" and "output_total" to the run's usage, records a completion
//                       with that usage among the run's outcomes, and, when the run has a loop
//                       history, one turn under its own name.

#include "graph_runs.hpp"

#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/provider_records.hpp"
#include "brindlax/pybind/provider_outcome.hpp"
#include "brindlax/usage_accumulator.hpp"

namespace py = pybind11;

namespace {

using brindlax::json;
using brindlax::UsageAccumulator;
using namespace brindlax::graph;

using LoopEntryFields = std::tuple<std::vector<qarn::Message>, std::uint64_t, bool>;

// A graph node whose execute calls the stored body at once and returns its result from a coroutine
// that never suspends. A throw from the body reaches whoever awaits execute.
class FunctionNode : public GraphNode {
  public:
    using Body = std::function<NodeResult(const NodeInput&)>;
    FunctionNode(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
    asio::awaitable<NodeResult> execute(NodeInput input) override { co_return body_(input); }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    Body body_;
};

// Turns a maker of node bodies into a registry factory. Each node built gets its own body from its
// name and config, and the NodeContext is not used.
template <class MakeBody>
NodeFactoryFunction node_type(MakeBody make_body) {
    return [make_body](const std::string& name, const json& config, const NodeContext&) {
        return std::make_unique<FunctionNode>(name, make_body(name, config));
    };
}

// For example, a config of input_total 3 and output_total 4 adds a Final usage of 3 in and 4 out,
// and a completion carrying that usage. With a loop history, it also puts one turn with no
// messages, not ready, under the node's name. config.at throws if either count is missing.
void record_provider_call(const std::string& name, const json& config, const RunContext& ctx) {
    qarn::Usage usage;
    usage.input_total = qarn::Count{config.at("input_total").get<std::uint64_t>()};
    usage.output_total = qarn::Count{config.at("output_total").get<std::uint64_t>()};
    usage.stage = qarn::UsageStage::Final;
    ctx.usage->add(usage);
    qarn::Completion completion;
    completion.usage = usage;
    ctx.provider_outcomes->append(std::make_shared<const qarn::Outcome>(std::move(completion)));
    if (ctx.provider_loop_history) ctx.provider_loop_history->put(name, {{}, 1, false});
}

std::shared_ptr<GraphRegistry> test_registry() {
    auto registry = std::make_shared<GraphRegistry>();
    registry->register_type(
        "invalid_argument", node_type([](const std::string&, const json& config) {
            // The message is read once, when the node is built, defaulting to empty, so every
            // execution throws the same std::invalid_argument.
            return [message = config.value("message", "")](const NodeInput&) -> NodeResult {
                throw std::invalid_argument(message);
            };
        }));
    registry->register_type("provider_call",
                            node_type([](const std::string& name, const json& config) {
                                // name and config are copied into the body, which reads them on
                                // each execution.
                                return [name, config](const NodeInput& input) {
                                    record_provider_call(name, config, input.ctx);
                                    return NodeResult{};
                                };
                            }));
    return registry;
}

// Throws a node execution error whose cause is the given Python exception object, raised and
// caught as a node's Python error would be, or no cause for None.
[[noreturn]] void raise_node_error(const std::string& node_name, std::int32_t attempts,
                                   const py::object& cause) {
    // caught stays null when cause is None, giving a node error with no cause.
    std::exception_ptr caught;
    if (!cause.is_none()) {
        try {
            // Setting the error indicator to the cause with its own type lets error_already_set
            // take that very object. The exception_ptr then carries the caller's exception
            // unchanged.
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(cause.ptr())), cause.ptr());
            throw py::error_already_set();
        } catch (const py::error_already_set&) {
            caught = std::current_exception();
        }
    }
    throw NodeExecutionError(node_name, attempts, caught);
}

RunResult run_graph(const std::string& definition, const RunConfig& config,
                    const std::optional<RunMetadata>& metadata) {
    // Each call builds a new engine from the parsed definition with the test registry. Malformed
    // definition text throws from json::parse before any run starts.
    auto engine = GraphEngine::build(json::parse(definition), EngineConfig{},
                                     EngineResources{test_registry()});
    // The GIL is released only for the run, after the build, so engine work that takes the GIL can
    // proceed while this thread waits on the run.
    py::gil_scoped_release release;
    return metadata ? engine->run(config, *metadata) : engine->run(config);
}

std::shared_ptr<UsageAccumulator> usage_accumulator(std::uint64_t reserved,
                                                    const std::vector<std::string>& effects,
                                                    bool observation_only) {
    // The reservation and effects are recorded first, in order, and the accumulator is made
    // observation-only last.
    auto accumulator = std::make_shared<UsageAccumulator>();
    accumulator->reserve(reserved);
    for (const auto& effect : effects) accumulator->record_provider_effect(effect);
    if (observation_only) accumulator->make_observation_only();
    return accumulator;
}

std::shared_ptr<ProviderOutcomes> provider_outcomes(const std::vector<qarn::SharedOutcome>& slots) {
    auto outcomes = std::make_shared<ProviderOutcomes>();
    for (const auto& slot : slots) outcomes->append(slot);
    return outcomes;
}

std::shared_ptr<ProviderLoopHistory> provider_loop_history(
    const std::map<std::string, LoopEntryFields>& entries) {
    auto history = std::make_shared<ProviderLoopHistory>();
    for (const auto& [key, fields] : entries) {
        // Each tuple is unpacked as messages, turn count and readiness and stored under its key.
        const auto& [messages, turns, ready] = fields;
        history->put(key, {messages, turns, ready});
    }
    return history;
}

RunResult run_result(const std::string& output, bool interrupted, std::string interrupt_node,
                     const std::string& interrupt_value, std::string checkpoint_id,
                     std::vector<std::string> execution_trace, std::optional<qarn::Usage> usage,
                     std::vector<qarn::Message> native_messages,
                     std::vector<qarn::SharedOutcome> outcomes) {
    RunResult result;
    // output and interrupt_value arrive as JSON text and are parsed here. The default "null" gives
    // JSON null, and malformed text throws.
    result.output = json::parse(output);
    result.interrupted = interrupted;
    result.interrupt_node = std::move(interrupt_node);
    result.interrupt_value = json::parse(interrupt_value);
    result.checkpoint_id = std::move(checkpoint_id);
    result.execution_trace = std::move(execution_trace);
    // An omitted usage gives a default Usage.
    result.usage = usage.value_or(qarn::Usage{});
    result.native_messages = std::move(native_messages);
    result.provider_outcomes = std::move(outcomes);
    return result;
}

}  // namespace

void def_graph_runs(py::module_& module) {
    module.def("usage_accumulator", &usage_accumulator, py::kw_only(), py::arg("reserved") = 0,
               py::arg("provider_effects") = py::list(), py::arg("observation_only") = false);
    module.def("provider_outcomes", &provider_outcomes, py::arg("slots"));
    module.def("provider_loop_history", &provider_loop_history, py::arg("entries"));
    module.def("run_result", &run_result, py::kw_only(), py::arg("output") = "null",
               py::arg("interrupted") = false, py::arg("interrupt_node") = "",
               py::arg("interrupt_value") = "null", py::arg("checkpoint_id") = "",
               py::arg("execution_trace") = py::list(), py::arg("usage") = py::none(),
               py::arg("native_messages") = py::list(), py::arg("provider_outcomes") = py::list());
    // cause defaults to None, which gives a node error without a cause.
    module.def("raise_node_error", &raise_node_error, py::arg("node_name"), py::arg("attempts"),
               py::arg("cause") = py::none());
    // metadata is keyword-only, and leaving it as None runs the graph through the overload without
    // metadata.
    module.def("run_graph", &run_graph, py::arg("definition"), py::arg("config"), py::kw_only(),
               py::arg("metadata") = py::none());
}
