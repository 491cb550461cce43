#pragma once

// Native nodes for the graph engine tests. Their behaviour comes from their definition's
// config, so each test's graph reads as one JSON document.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brindlax/graph/graph_engine.hpp"
#include "brindlax/graph/graph_registry.hpp"

namespace graph_test {

using brindlax::json;
using namespace brindlax::graph;

// A node whose execution is a plain function.
class FunctionNode : public GraphNode {
  public:
    using Body = std::function<NodeResult(const std::string& name, const NodeInput& input)>;
    FunctionNode(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
    asio::awaitable<NodeResult> execute(NodeInput input) override { co_return body_(name_, input); }
    std::string get_name() const override { return name_; }

  private:
    std::string name_;
    Body body_;
};

inline NodeFactoryFunction function_type(FunctionNode::Body body) {
    return [body](const std::string& name, const json&, const NodeContext&) {
        return std::make_unique<FunctionNode>(name, body);
    };
}

// "scripted": appends its name to the "log" channel, then does what its config says:
//   "writes": {channel: value} written through the reducers,
//   "goto" and "updates": a Command, "sends": [{"to": node, "input": {...}}].
inline NodeResult scripted(const std::string& name, const json& config) {
    NodeResult result;
    result.writes.push_back(ChannelWrite{"log", name});
    const json writes = config.value("writes", json::object());
    for (const auto& [channel, value] : writes.items())
        result.writes.push_back(ChannelWrite{channel, value});
    if (config.contains("goto")) {
        Command command{config["goto"].get<std::string>(), {}};
        const json updates = config.value("updates", json::object());
        for (const auto& [channel, value] : updates.items())
            command.updates.push_back(ChannelWrite{channel, value});
        result.command = std::move(command);
    }
    for (const auto& send : config.value("sends", json::array())) {
        result.sends.push_back(Send{send["to"].get<std::string>(), send["input"]});
    }
    return result;
}

// A registry with the test node types, a "sum" reducer and an "until_three" condition.
//   "scripted": see above.
//   "square": writes the square of its state's "item" to "results".
//   "counter": adds 1 to "count" and logs its name.
inline std::shared_ptr<GraphRegistry> test_registry() {
    auto registry = std::make_shared<GraphRegistry>();
    registry->register_type("scripted",
                            [](const std::string& name, const json& config, const NodeContext&) {
                                return std::make_unique<FunctionNode>(
                                    name, [config](const std::string& node, const NodeInput&) {
                                        return scripted(node, config);
                                    });
                            });
    registry->register_type("square", function_type([](const std::string&, const NodeInput& input) {
                                const int item = input.state.get("item").get<int>();
                                NodeResult result;
                                result.writes.push_back(ChannelWrite{"results", item * item});
                                return result;
                            }));
    registry->register_type(
        "counter", function_type([](const std::string& name, const NodeInput& input) {
            NodeResult result;
            result.writes.push_back(ChannelWrite{"count", input.state.get("count").get<int>() + 1,
                                                 ChannelWrite::Mode::OVERWRITE});
            result.writes.push_back(ChannelWrite{"log", name});
            return result;
        }));
    registry->register_reducer("sum", [](const json& current, const json& incoming) {
        return (current.is_null() ? 0 : current.get<int>()) + incoming.get<int>();
    });
    registry->register_condition("until_three", [](const GraphState& state) {
        return state.get("count").get<int>() < 3 ? std::string("again") : std::string("done");
    });
    return registry;
}

// The channels most test graphs declare.
inline json test_channels() {
    return json::parse(R"({
        "log": {"reducer": "append", "default": []},
        "results": {"reducer": "append", "default": []},
        "total": {"reducer": "sum", "default": 0},
        "count": {"default": 0},
        "route": {},
        "item": {},
        "x": {}
    })");
}

inline std::unique_ptr<GraphEngine> build_engine(
    const json& definition, std::shared_ptr<GraphRegistry> registry = test_registry(),
    std::shared_ptr<CheckpointStore> store = nullptr) {
    return GraphEngine::build(definition, EngineConfig{NodeContext{}, std::move(store)},
                              EngineResources{std::move(registry)});
}

inline RunConfig run_config(std::string thread_id, json input = json::object()) {
    RunConfig config;
    config.thread_id = std::move(thread_id);
    config.input = std::move(input);
    return config;
}

}  // namespace graph_test
