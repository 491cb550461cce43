// The tool gate as tool dispatch consults it, for the Python tests: register_gate_probe adds the
// node type "gate_probe" to a GraphRegistry. Its node hands the tool calls of its config's
// "calls" (a list of {"id", "name", "arguments"}) to gate_tool_calls with the run's context, and
// writes the verdicts to the channel "verdicts", one {"kind", "args", "reason"} per call ("args"
// null when the gate rewrote nothing). An interrupting gate interrupts the run.

#include "tool_gate_probe.hpp"

#include <memory>
#include <string>
#include <vector>

#include "brindlax/graph/graph_registry.hpp"
#include "brindlax/graph/tool_gating.hpp"

namespace py = pybind11;

namespace {

using brindlax::json;
using brindlax::ToolCall;
using brindlax::ToolDecision;
using namespace brindlax::graph;

class GateProbe : public GraphNode {
  public:
    GateProbe(std::string name, const json& config) : name_(std::move(name)) {
        for (const auto& call : config.at("calls"))
            calls_.push_back(ToolCall{call.at("id"), call.at("name"), call.at("arguments")});
    }

    asio::awaitable<NodeResult> execute(NodeInput input) override {
        json verdicts = json::array();
        for (const ToolDecision& verdict : co_await gate_tool_calls(calls_, input.ctx)) {
            verdicts.push_back({{"kind", static_cast<int>(verdict.kind)},
                                {"args", verdict.args.value_or(json())},
                                {"reason", verdict.reason}});
        }
        NodeResult result;
        result.writes.push_back(ChannelWrite{"verdicts", std::move(verdicts)});
        co_return result;
    }

    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    std::vector<ToolCall> calls_;
};

}  // namespace

void def_tool_gate_probe(py::module_& module) {
    module.def(
        "register_gate_probe",
        [](const std::shared_ptr<GraphRegistry>& registry) {
            registry->register_type(
                "gate_probe", [](const std::string& name, const json& config, const NodeContext&) {
                    return std::make_unique<GateProbe>(name, config);
                });
        },
        py::arg("registry"));
}
